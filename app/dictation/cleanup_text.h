// Small text helpers of the language-model tidy: the words of a text, the reasoning block some
// models put before their answer, and the invisible characters they leave inside words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::dictation {

// The white-space-separated words of a text; empty for a text without words.
std::vector<std::string> split_words(std::string_view text);
// When the trimmed text opens with "<think>" and closes it later, the part after the first
// "</think>", trimmed; otherwise the text itself, untouched.
std::string strip_think_block(std::string_view text);
// The text without U+200B, U+200C, U+200D and U+FEFF.
std::string strip_invisible_chars(std::string_view text);

std::string_view trim(std::string_view text);

// A model's answer to the structured request: the reasoning block is removed, then the rest must be
// a JSON object whose member "transcription" is a string, which comes back without invisible
// characters.
struct StructuredAnswer {
  enum class Kind { text, not_json, no_transcription };
  Kind kind = Kind::not_json;
  std::string text;
};
StructuredAnswer read_structured_answer(std::string_view content);

}  // namespace pravik::dictation
