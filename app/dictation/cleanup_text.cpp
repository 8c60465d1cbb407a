// The tidy's text helpers; plain functions of their arguments.
#include "app/dictation/cleanup_text.h"

#include <nlohmann/json.hpp>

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

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !is_space(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

std::string strip_think_block(std::string_view text) {
  constexpr std::string_view open = "<think>", close = "</think>";
  const std::string_view t = trim(text);
  if (t.size() >= open.size() && t.substr(0, open.size()) == open) {
    if (auto at = t.find(close, open.size()); at != std::string_view::npos)
      return std::string(trim(t.substr(at + close.size())));
  }
  return std::string(text);
}

std::string strip_invisible_chars(std::string_view text) {
  // U+200B..U+200D are E2 80 8B..8D; U+FEFF is EF BB BF. Each one is taken off the end of the copy
  // as soon as it is complete there, so stray bytes around a removed one cannot join into another
  // (the answer is outside input and need not be valid UTF-8).
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    const size_t n = out.size();
    if (n < 3) continue;
    const auto a = static_cast<unsigned char>(out[n - 3]), b = static_cast<unsigned char>(out[n - 2]),
               c = static_cast<unsigned char>(out[n - 1]);
    if ((a == 0xE2 && b == 0x80 && c >= 0x8B && c <= 0x8D) || (a == 0xEF && b == 0xBB && c == 0xBF))
      out.resize(n - 3);
  }
  return out;
}

StructuredAnswer read_structured_answer(std::string_view content) {
  const std::string c2 = strip_think_block(content);
  auto parsed = nlohmann::json::parse(c2, nullptr, false);
  if (parsed.is_discarded()) return {StructuredAnswer::Kind::not_json, {}};
  if (!parsed.is_object()) return {StructuredAnswer::Kind::no_transcription, {}};
  auto it = parsed.find("transcription");
  if (it == parsed.end() || !it->is_string()) return {StructuredAnswer::Kind::no_transcription, {}};
  return {StructuredAnswer::Kind::text, strip_invisible_chars(it->get<std::string>())};
}

}  // namespace pravik::dictation
