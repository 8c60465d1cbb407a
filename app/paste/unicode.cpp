// Unicode helpers on the C library's UTF-8 locale, plus the handful of full case mappings that map
// one character to several, which the C library's one-to-one mappings cannot express.
#include "app/paste/unicode.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace pravik::paste::uni {
namespace {

locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

struct Range {
  char32_t first, last;
};

// Numeric characters the locale does not class as letters: superscripts, fractions, circled and
// parenthesised numbers and the like (Unicode category No).
constexpr Range kOtherNumbers[] = {
    {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x09F4, 0x09F9}, {0x0BF0, 0x0BF2},
    {0x0F2A, 0x0F33}, {0x1369, 0x137C}, {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089},
    {0x2150, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD},
    {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303A}, {0x3192, 0x3195}, {0x3220, 0x3229},
    {0x3248, 0x324F}, {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xFF10, 0xFF19},
};

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return iswalpha_l(wint_t(c), utf8_locale()) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  for (const auto& r : kOtherNumbers)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return iswupper_l(wint_t(c), utf8_locale()) != 0;
}

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  if (c == 0xDF) return true;
  return iswlower_l(wint_t(c), utf8_locale()) != 0;
}

std::u32string to_lower(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
  if (c == 0x130) return U"i\u0307";
  return std::u32string(1, char32_t(towlower_l(wint_t(c), utf8_locale())));
}

std::u32string to_upper(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= 'a' && c <= 'z') ? c - 32 : c);
  switch (c) {
    case 0xDF:
      return U"SS";
    case 0xFB00:
      return U"FF";
    case 0xFB01:
      return U"FI";
    case 0xFB02:
      return U"FL";
    case 0x149:
      return U"\u02BCN";
    default:
      break;
  }
  return std::u32string(1, char32_t(towupper_l(wint_t(c), utf8_locale())));
}

std::u32string lower(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) out += to_lower(c);
  return out;
}

std::u32string upper(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) out += to_upper(c);
  return out;
}

std::string lower_text(std::string_view text) {
  std::u32string s = decode(text);
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 0x3A3) {
      bool before = i > 0 && is_alphabetic(s[i - 1]);
      bool after = i + 1 < s.size() && is_alphabetic(s[i + 1]);
      out += (before && !after) ? U'\u03C2' : U'\u03C3';
      continue;
    }
    out += to_lower(s[i]);
  }
  return encode(out);
}

std::u32string_view trim(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim_text(std::string_view text) {
  return encode(trim(decode(text)));
}

std::vector<std::u32string> split_space(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace pravik::paste::uni
