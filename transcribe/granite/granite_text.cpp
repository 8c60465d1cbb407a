// The tags a Granite transcript carries when the prompt asked for them: an end time in centiseconds
// after each word ("hello [T:45]") and speaker tags before each turn ("[Speaker 1]: Hi."). They
// become words with times, segments and speaker segments; text without tags stays one segment.
#include <cmath>
#include <cstdint>
#include <limits>

#include "granite.h"

namespace transcribe::granite {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A "[T:" tag at i: whitespace, digits, whitespace, "]". On success `value` holds the digits and `end`
// the index after the "]".
bool read_time_tag(const std::string& text, size_t i, int64_t& value, size_t& end) {
  size_t p = i + 3;
  while (p < text.size() && is_space(text[p])) ++p;
  if (p >= text.size() || !is_digit(text[p])) return false;
  int64_t v = 0;
  while (p < text.size() && is_digit(text[p])) {
    // Saturate rather than overflow: a run of digits this long is not a time the model wrote.
    if (v < std::numeric_limits<int64_t>::max() / 100) v = v * 10 + (text[p] - '0');
    ++p;
  }
  while (p < text.size() && is_space(text[p])) ++p;
  if (p >= text.size() || text[p] != ']') return false;
  value = v;
  end = p + 1;
  return true;
}

void add_word(std::vector<WordResult>& words, const std::string& buffer, int64_t t0, int64_t t1) {
  const std::string w = trim(buffer);
  if (w.empty() || w == "_") return;
  WordResult r;
  r.text = w;
  r.t0_ms = t0;
  r.t1_ms = t1;
  words.push_back(std::move(r));
}

struct Composed {
  std::string text;
  std::vector<WordResult> words;
  std::vector<SegmentResult> segments;
  std::vector<SpeakerSegmentResult> speakers;
  int32_t timestamp_kind = 0;
};

void compose(const GraniteModel& m, const transcribe_run_params* params, const std::string& decoded,
             int64_t duration_ms, Composed& c) {
  if (params != nullptr && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    parse_word_timestamps(c.text, decoded, duration_ms, c.words, c.segments);
    if (!c.words.empty()) {
      c.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  }
  if (diarization_requested(m, params) && parse_speaker_turns(decoded, c.segments, c.speakers, c.text)) {
    c.timestamp_kind = 0;
    return;
  }
  c.text = decoded;
  c.timestamp_kind = 0;
  c.segments.clear();
  SegmentResult seg;
  seg.text = decoded;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  c.segments.push_back(std::move(seg));
}

}  // namespace

void parse_word_timestamps(std::string& full_text, const std::string& text, int64_t duration_ms,
                           std::vector<WordResult>& words, std::vector<SegmentResult>& segments) {
  std::string buffer;
  int64_t start = 0, last_time = 0, wraps = 0, previous = -1;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '[' && i + 2 < text.size() && text[i + 1] == 'T' && text[i + 2] == ':') {
      int64_t value = 0;
      size_t end = 0;
      if (read_time_tag(text, i, value, end)) {
        if (previous >= 0 && value < previous) ++wraps;
        const int64_t t = value * 10 + wraps * 10000;
        add_word(words, buffer, start, t);
        buffer.clear();
        previous = value;
        start = t;
        last_time = t;
        i = end;
        continue;
      }
    }
    buffer += text[i];
    ++i;
  }
  add_word(words, buffer, last_time, duration_ms > last_time ? duration_ms : last_time);
  full_text.clear();
  for (const WordResult& w : words) {
    if (!full_text.empty()) full_text += ' ';
    full_text += w.text;
  }
  if (!words.empty()) {
    SegmentResult seg;
    seg.text = full_text;
    seg.t0_ms = words.front().t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(words.size());
    segments.push_back(std::move(seg));
  }
}

bool parse_speaker_turns(const std::string& text, std::vector<SegmentResult>& segments,
                         std::vector<SpeakerSegmentResult>& speakers, std::string& full_text) {
  struct Turn {
    int32_t speaker = 0;
    std::string text;
  };
  std::vector<Turn> turns(1);
  bool tagged = false;
  static const char kTag[] = "[Speaker ";
  const size_t tag_len = sizeof kTag - 1;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '[' && text.compare(i, tag_len, kTag) == 0 && i + tag_len < text.size() &&
        is_digit(text[i + tag_len])) {
      size_t p = i + tag_len;
      int64_t v = 0;
      bool fits = true;
      while (p < text.size() && is_digit(text[p])) {
        v = v * 10 + (text[p] - '0');
        if (v > std::numeric_limits<int32_t>::max()) {
          fits = false;
          break;
        }
        ++p;
      }
      if (fits && p < text.size() && text[p] == ']' && v >= 1) {
        ++p;
        if (p < text.size() && text[p] == ':') ++p;
        if (p < text.size() && text[p] == ' ') ++p;
        Turn t;
        t.speaker = static_cast<int32_t>(v);
        turns.push_back(std::move(t));
        tagged = true;
        i = p;
        continue;
      }
    }
    turns.back().text += text[i];
    ++i;
  }
  if (!tagged) return false;
  segments.clear();
  speakers.clear();
  full_text.clear();
  for (const Turn& t : turns) {
    const std::string body = trim(t.text);
    if (t.speaker == 0 && body.empty()) continue;
    SegmentResult seg;
    seg.text = body;
    seg.speaker = t.speaker;
    segments.push_back(std::move(seg));
    if (!full_text.empty() && !body.empty()) full_text += ' ';
    full_text += body;
    if (t.speaker >= 1) {
      SpeakerSegmentResult sp;
      sp.speaker = t.speaker;
      sp.confidence = std::numeric_limits<float>::quiet_NaN();
      speakers.push_back(sp);
    }
  }
  return true;
}

void compose_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                    int64_t duration_ms, transcribe_session& s) {
  Composed c;
  compose(m, params, text, duration_ms, c);
  s.raw_text = text;
  s.text = std::move(c.text);
  s.words = std::move(c.words);
  s.segments = std::move(c.segments);
  s.speaker_segments = std::move(c.speakers);
  s.timestamp_kind = c.timestamp_kind;
}

void compose_batch_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                          int64_t duration_ms, BatchResult& r) {
  Composed c;
  compose(m, params, text, duration_ms, c);
  r.raw_text = text;
  r.text = std::move(c.text);
  r.words = std::move(c.words);
  r.segments = std::move(c.segments);
  r.speaker_segments = std::move(c.speakers);
  r.timestamp_kind = c.timestamp_kind;
}

}  // namespace transcribe::granite
