// Cutting one chunk of a recording's transcript into sentences: the chunk's text words are given the
// engine's word times (a longest common subsequence of their comparison forms, with the unmatched
// words spread over the gaps), and sentences start at sentence punctuation, at pauses, at the user's
// clicks and marks, and inside a sentence that runs longer than three seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/transcript/timed_word.h"

namespace pravik::transcript {

struct AlignedWord {
  std::uint64_t start = 0;  // ms
  std::uint64_t last = 0;   // ms: the start of the last timed word this text word covers
  std::optional<std::uint64_t> end;
  bool operator==(const AlignedWord&) const = default;
};

struct Sentence {
  std::string text;
  std::uint64_t start = 0;  // ms, relative to the chunk
  bool operator==(const Sentence&) const = default;
};

// Letters and digits, lower-cased; everything else dropped ("Don't," and "dont" are equal).
std::string normalise_word(const std::string& text);

// One aligned word per text word.
std::vector<AlignedWord> align_words(const std::vector<std::string>& text_words,
                                     const std::vector<TimedWord>& timed);

// The chunk's sentences in order; `marks` ascending, in ms relative to the chunk. Needs at least one
// text word and one aligned word per text word.
std::vector<Sentence> cut_sentences(const std::vector<std::string>& text_words,
                                    const std::vector<AlignedWord>& aligned,
                                    const std::vector<std::uint64_t>& marks);

}  // namespace pravik::transcript
