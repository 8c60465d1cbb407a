// The per-thread word time collector: a caller arms it, runs a transcription on the same thread and
// takes the words back. While it is armed the speech path adds each recognised word with its start
// and end in ms relative to the transcribed samples; words recognised on other threads (dictations)
// never land in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/transcription/speech_binding.h"

namespace pravik::transcription {

struct CollectedWord {
  std::string text;
  std::uint64_t start_ms = 0;
  std::optional<std::uint64_t> end_ms;  // only when after the start
  bool operator==(const CollectedWord&) const = default;
};

// Arms this thread's collector with an empty list.
void arm_word_time_collector();
// The words collected since arming; leaves the collector disarmed (empty when it was not armed).
std::vector<CollectedWord> take_word_time_collector();
bool word_time_collector_armed();
// Adds one word when the collector is armed: negative starts become 0; an end not after the start
// is left out.
void collect_word(const std::string& text, std::int64_t t0_ms, std::int64_t t1_ms);

// A run's words with their times: the library's words when it gives them; otherwise each timed
// segment's words spread over the segment by their length. A run without times gives nothing.
std::vector<CollectedWord> words_of_result(const TranscribeResult& result);

// The text's words as the speech library separates them: runs between ASCII white space.
std::vector<std::string> split_words(const std::string& text);

}  // namespace pravik::transcription
