// The tidy's text helpers; plain functions of their arguments.
#include "app/dictation/cleanup_text.h"

#include <nlohmann/json.hpp>

#include "app/paste/cleanup.h"

namespace pravik::dictation {
namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

StructuredAnswer read_structured_answer(std::string_view content) {
  const std::string c2 = paste::strip_think_block(content);
  auto parsed = nlohmann::json::parse(c2, nullptr, false);
  if (parsed.is_discarded()) return {StructuredAnswer::Kind::not_json, {}};
  if (!parsed.is_object()) return {StructuredAnswer::Kind::no_transcription, {}};
  auto it = parsed.find("transcription");
  if (it == parsed.end() || !it->is_string()) return {StructuredAnswer::Kind::no_transcription, {}};
  return {StructuredAnswer::Kind::text, paste::strip_invisible_chars(it->get<std::string>())};
}

}  // namespace pravik::dictation
