// The few Unicode facilities the text rules need: UTF-8 decoding and encoding, the character
// properties White_Space, Alphabetic, Numeric, Uppercase and Lowercase, and case mappings (full
// mappings where a character maps to several). The classes come from the C library's UTF-8 locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace pravik::paste::uni {

// The scalar values of a UTF-8 text; invalid bytes become U+FFFD.
inline std::u32string decode(std::string_view text) {
  return decode_utf8(text);
}
inline std::string encode(std::u32string_view chars) {
  return encode_utf8(chars);
}
inline void append(std::string& out, char32_t c) {
  append_utf8(out, c);
}

bool is_space(char32_t c);  // Unicode White_Space
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alnum(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}
bool is_upper(char32_t c);
bool is_lower(char32_t c);
inline bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::u32string to_lower(char32_t c);  // full mapping
std::u32string to_upper(char32_t c);
std::u32string lower(std::u32string_view s);
std::u32string upper(std::u32string_view s);
// Lower case with the final-sigma rule (a capital sigma at the end of a word becomes ς).
std::string lower_text(std::string_view text);

// Trims Unicode white space at both ends.
std::u32string_view trim(std::u32string_view s);
std::string trim_text(std::string_view text);
// Splits at Unicode white space, dropping empty pieces.
std::vector<std::u32string> split_space(std::u32string_view s);

}  // namespace pravik::paste::uni
