// UTF-8 decoding just deep enough for validation and trimming white space at the ends of a text.
#include "app/settings/utf8.h"

#include <cstdint>

namespace pravik::settings {
namespace {

// Decodes one code point at i; returns its length, or 0 for an invalid sequence.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0, end = 0;
  bool seen = false;
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = decode(text, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;  // an invalid byte is not white space
    if (!is_space(cp)) {
      if (!seen) begin = i, seen = true;
      end = i + n;
    }
    i += n;
  }
  if (!seen) return {};
  return std::string(text.substr(begin, end - begin));
}

}  // namespace pravik::settings
