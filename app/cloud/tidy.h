// The cloud tidy of dictated text through the maker's server, and the tidy turn: the one dictation
// the tidy may still act on, at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pravik::cloud {

struct TidyTurn {
  std::string id;
  uint64_t seconds = 0;
  bool quiet = false;
};

void begin_tidy_turn(std::string id, uint64_t seconds, bool quiet);
void clear_tidy_turn();
std::optional<TidyTurn> take_tidy_turn();
uint64_t turn_seconds(uint64_t samples);

// The tidied text, or none: the words go in as said.
std::optional<std::string> cloud_tidy(const std::string& words, const std::string& language,
                                      std::chrono::milliseconds budget);

struct TidyError {
  enum class Kind { OutOfMinutes, Limit, Down, Refused };
  Kind kind = Kind::Down;
  std::string text;
  std::string display() const;  // Down("timed out")
};
TidyError tidy_refusal(long status, const std::string& body);
// The reply of the tidy endpoint: text, charged seconds and seconds left; none when unreadable.
struct TidyAnswer {
  std::string text;
  double charged_seconds = 0;
  std::optional<double> seconds_left;
};
std::optional<TidyAnswer> parse_tidy_answer(const std::string& body);
// "pravik-seconds-left" as a whole number, when it reads.
std::optional<int64_t> header_seconds_left(const std::optional<std::string>& value);

void reset_tidy_for_tests();

}  // namespace pravik::cloud
