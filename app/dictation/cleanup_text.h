// The reader of a language model's structured answer, on top of the tidy's text helpers in
// app/paste/cleanup.h (words, reasoning block, invisible characters).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::dictation {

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
