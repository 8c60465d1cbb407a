// Reading speaker turns and time stamps out of a moss answer. Every read is bounds-checked and
// every number overflow-checked: the text comes from a model and may be anything.
#include "moss_transcript.h"

#include <cmath>
#include <limits>

namespace transcribe::moss {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void append(TranscriptParser& st, const std::string& s) {
  if (st.open)
    st.current.text += s;
  else
    st.leftover += s;
}

void open_turn(TranscriptParser& st, int64_t start, int32_t speaker) {
  st.current = ParsedTurn{};
  st.current.start = start;
  st.current.speaker = speaker;
  st.open = true;
}

}  // namespace

bool parse_time_ms(const std::string& text, size_t pos, int64_t& ms, size_t& next) {
  const size_t n = text.size();
  if (pos + 1 >= n || text[pos] != '[' || !is_digit(text[pos + 1])) return false;
  size_t p = pos + 1;
  int64_t s = 0;
  while (p < n && is_digit(text[p])) {
    if (s > 922337203685477579LL) return false;
    s = s * 10 + (text[p] - '0');
    ++p;
  }
  if (p >= n) return false;
  int64_t f = 0;
  bool round_up = false;
  if (text[p] == '.') {
    ++p;
    if (p >= n || !is_digit(text[p])) return false;
    int digits = 0;
    while (p < n && is_digit(text[p])) {
      if (digits < 3)
        f = f * 10 + (text[p] - '0');
      else if (digits == 3)
        round_up = text[p] > '4';
      ++digits;
      ++p;
    }
    for (int d = digits; d < 3; ++d) f *= 10;
  }
  if (p >= n || text[p] != ']') return false;
  if (s > (9223372036854775806LL - f) / 1000) return false;
  ms = s * 1000 + f + (round_up ? 1 : 0);
  next = p + 1;
  return true;
}

bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next) {
  const size_t n = text.size();
  if (pos + 2 >= n || text[pos] != '[' || text[pos + 1] != 'S' || !is_digit(text[pos + 2])) return false;
  size_t p = pos + 2;
  int64_t v = 0;
  while (p < n && is_digit(text[p])) {
    v = v * 10 + (text[p] - '0');
    if (v > std::numeric_limits<int32_t>::max()) return false;
    ++p;
  }
  if (p >= n || text[p] != ']' || v < 1) return false;
  speaker = static_cast<int32_t>(v);
  next = p + 1;
  return true;
}

void close_turn(TranscriptParser& st, int64_t end_ms) {
  st.current.end = end_ms;
  st.turns.push_back(std::move(st.current));
  st.current = ParsedTurn{};
  st.open = false;
}

std::string trim_ws(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_ws(s[a])) ++a;
  while (b > a && is_ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

bool parse_transcript(const std::string& text, int64_t duration_ms, std::vector<SegmentResult>& segments,
                      std::vector<SpeakerSegmentResult>& speakers, std::string& full_text) {
  TranscriptParser st;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text[i] != '[') {
      append(st, std::string(1, text[i]));
      ++i;
      continue;
    }
    int64_t t1 = 0;
    size_t j = 0;
    int32_t spk = 0;
    size_t k = 0;
    if (parse_time_ms(text, i, t1, j)) {
      if (parse_speaker_tag(text, j, spk, k)) {
        if (st.open) close_turn(st, t1);
        open_turn(st, t1, spk);
        i = k;
        continue;
      }
      int64_t t2 = 0;
      size_t j2 = 0;
      if (parse_time_ms(text, j, t2, j2) && parse_speaker_tag(text, j2, spk, k)) {
        if (st.open) {
          close_turn(st, t1);
          open_turn(st, t2, spk);
          i = k;
        } else {
          st.leftover += text.substr(i, j - i);
          i = j;
        }
        continue;
      }
      if (j == n && st.open) {
        close_turn(st, t1);
      } else {
        append(st, text.substr(i, j - i));
      }
      i = j;
      continue;
    }
    if (parse_speaker_tag(text, i, spk, k)) {
      if (st.open) close_turn(st, -1);
      open_turn(st, -1, spk);
      i = k;
      continue;
    }
    append(st, "[");
    ++i;
  }
  if (st.open) close_turn(st, -1);
  if (st.turns.empty()) return false;

  std::vector<ParsedTurn>& turns = st.turns;
  const size_t count = turns.size();
  if (turns[0].start < 0) turns[0].start = 0;
  for (size_t t = 1; t < count; ++t) {
    if (turns[t].start == -1) turns[t].start = turns[t - 1].end != -1 ? turns[t - 1].end : turns[t - 1].start;
    if (turns[t].start < 0) turns[t].start = 0;
  }
  for (size_t t = count; t-- > 0;) {
    if (turns[t].end == -1) turns[t].end = t + 1 < count ? turns[t + 1].start : duration_ms;
    if (turns[t].end < turns[t].start) turns[t].end = turns[t].start;
  }
  segments.clear();
  speakers.clear();
  full_text.clear();
  const std::string intro = trim_ws(st.leftover);
  if (!intro.empty()) {
    SegmentResult seg;
    seg.text = intro;
    seg.t0_ms = 0;
    seg.t1_ms = turns[0].start;
    seg.speaker = 0;
    segments.push_back(std::move(seg));
    full_text = intro;
  }
  for (const ParsedTurn& t : turns) {
    const std::string body = trim_ws(t.text);
    if (!body.empty()) {
      if (!full_text.empty()) full_text += ' ';
      full_text += body;
    }
    SegmentResult seg;
    seg.text = body;
    seg.t0_ms = t.start;
    seg.t1_ms = t.end;
    seg.speaker = t.speaker;
    segments.push_back(std::move(seg));
    SpeakerSegmentResult sp;
    sp.t0_ms = t.start;
    sp.t1_ms = t.end;
    sp.speaker = t.speaker;
    sp.confidence = std::numeric_limits<float>::quiet_NaN();
    speakers.push_back(sp);
  }
  return true;
}

void apply_result_options(const transcribe_run_params* params, std::vector<SegmentResult>& segments,
                          std::vector<SpeakerSegmentResult>& speakers) {
  if (params == nullptr || params->diarize != 2) {
    speakers.clear();
    for (SegmentResult& s : segments) s.speaker = 0;
  }
  if (params == nullptr || params->timestamps == 0) {
    for (SegmentResult& s : segments) s.t0_ms = s.t1_ms = 0;
    for (SpeakerSegmentResult& s : speakers) s.t0_ms = s.t1_ms = 0;
  }
}

int32_t returned_timestamp_kind(const transcribe_run_params* params) {
  return params != nullptr && params->timestamps != 0 ? 2 : 0;
}

void set_run_result(transcribe_session& session, const transcribe_run_params* params,
                    const std::string& decoded, int64_t duration_ms) {
  session.raw_text = decoded;
  if (parse_transcript(decoded, duration_ms, session.segments, session.speaker_segments, session.text)) {
    apply_result_options(params, session.segments, session.speaker_segments);
    session.timestamp_kind = returned_timestamp_kind(params);
    return;
  }
  session.text = decoded;
  session.timestamp_kind = 0;
  SegmentResult seg;
  seg.text = decoded;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  seg.speaker = 0;
  session.segments.push_back(std::move(seg));
}

}  // namespace transcribe::moss
