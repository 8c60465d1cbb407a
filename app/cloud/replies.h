// The speech service's replies: the one request's JSON document, the live stream's messages with
// the joining of final results into one transcript, and the program's transcript made of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/cloud/problems.h"

namespace pravik::cloud {

struct Word {
  std::string word;
  double start = 0;
  double end = 0;
  std::optional<std::string> language;
  std::optional<std::string> punctuated_word;
};

struct Alternative {
  std::string transcript;
  std::vector<Word> words;
  std::vector<std::string> languages;
};

struct TimedWord {
  std::string text;
  uint64_t start_ms = 0;
  std::optional<uint64_t> end_ms;
};

struct CloudTranscript {
  std::string text;
  std::vector<TimedWord> words;
  std::optional<std::string> language;
};

CloudTranscript transcript_from_alternative(const Alternative& alt,
                                            const std::optional<std::string>& detected);
// The transcript of a one-request reply, or unexpected "unreadable reply: ...".
std::variant<CloudTranscript, ProblemKind> parse_batch_reply(const std::string& body);

// What the stream keeps of its final results.
struct HeardSoFar {
  std::vector<std::string> pieces;
  std::vector<Word> words;
  std::vector<std::string> languages;
};

struct LiveAnswer {
  enum class Kind { went_on, error, unreadable, closing };
  Kind kind = Kind::went_on;
  std::string text;  // the error's description, or the reader's error text
  std::optional<double> duration;
  std::optional<std::string> request_id;
};

LiveAnswer apply_live_message(const std::string& text, HeardSoFar& heard);
void mend_false_sentence_end(std::string& last_piece, Word* last_word, std::string& next, Word* first_word);
CloudTranscript heard_transcript(const HeardSoFar& heard);

}  // namespace pravik::cloud
