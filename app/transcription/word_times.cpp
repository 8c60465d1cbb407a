// The per-thread word time collector (see word_times.h), and the words of a finished result with
// their times: the engine's word times where it gave them, else a share of each segment.
#include "app/transcription/word_times.h"

#include <algorithm>

namespace pravik::transcription {

namespace {
thread_local std::optional<std::vector<CollectedWord>> t_words;

CollectedWord make_word(const std::string& text, std::int64_t t0, std::int64_t t1) {
  CollectedWord w;
  w.text = text;
  w.start_ms = t0 > 0 ? std::uint64_t(t0) : 0;
  if (t1 > 0 && std::uint64_t(t1) > w.start_ms) w.end_ms = std::uint64_t(t1);
  return w;
}

}  // namespace

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void arm_word_time_collector() {
  t_words.emplace();
}

std::vector<CollectedWord> take_word_time_collector() {
  std::vector<CollectedWord> out = t_words ? std::move(*t_words) : std::vector<CollectedWord>{};
  t_words.reset();
  return out;
}

bool word_time_collector_armed() {
  return t_words.has_value();
}

void collect_word(const std::string& text, std::int64_t t0_ms, std::int64_t t1_ms) {
  if (t_words) t_words->push_back(make_word(text, t0_ms, t1_ms));
}

std::vector<CollectedWord> words_of_result(const TranscribeResult& result) {
  std::vector<CollectedWord> out;
  if (!result.words.empty()) {
    for (const auto& w : result.words) {
      for (const auto& piece : split_words(w.text)) out.push_back(make_word(piece, w.t0_ms, w.t1_ms));
    }
    return out;
  }
  // Segment times only (the Whisper family): each word gets a share of its segment in proportion to
  // its length, so the words of a segment start in order within it.
  for (const auto& s : result.segments) {
    if (s.t1_ms <= s.t0_ms) continue;
    auto words = split_words(s.text);
    std::size_t total = 0;
    for (const auto& w : words) total += w.size() + 1;
    if (total == 0) continue;
    const double span = double(s.t1_ms - s.t0_ms);
    std::size_t before = 0;
    for (const auto& w : words) {
      const auto t0 = s.t0_ms + std::int64_t(span * double(before) / double(total));
      before += w.size() + 1;
      const auto t1 = s.t0_ms + std::int64_t(span * double(before) / double(total));
      out.push_back(make_word(w, t0, t1));
    }
  }
  return out;
}

}  // namespace pravik::transcription
