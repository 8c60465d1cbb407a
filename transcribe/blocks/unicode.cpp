// UTF-8 coding, category lookups and the three pre-tokenizer splitters. The lookup tables are
// filled once, on first use, and only read afterwards, so any number of threads may split at once.
#include "blocks/unicode.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

namespace transcribe::blocks::unicode {
namespace {

constexpr uint32_t kMaxCodepoint = 0x10FFFF;

constexpr std::array<uint32_t, 25> kWhitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool in_whitespace_set(uint32_t cp) {
  return std::binary_search(kWhitespace.begin(), kWhitespace.end(), cp);
}

struct BmpTable {
  std::array<uint16_t, 0x10000> bits{};
};

const BmpTable& bmp_table() {
  static std::once_flag once;
  static BmpTable table;
  std::call_once(once, [] {
    for (size_t i = 0; i + 1 < kCategoryRangeCount; ++i) {
      const uint32_t from = kCategoryRanges[i].first;
      if (from >= 0x10000) break;
      const uint32_t to = std::min<uint32_t>(kCategoryRanges[i + 1].first, 0x10000);
      for (uint32_t cp = from; cp < to; ++cp) table.bits[cp] = kCategoryRanges[i].bits;
    }
    for (uint32_t cp : kWhitespace) table.bits[cp] |= is_whitespace;
  });
  return table;
}

struct ByteTables {
  std::array<std::string, 256> to_text;
  std::array<int16_t, 0x144> to_byte{};
};

const ByteTables& byte_tables() {
  static std::once_flag once;
  static ByteTables t;
  std::call_once(once, [] {
    t.to_byte.fill(-1);
    uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      const uint32_t cp = printable ? static_cast<uint32_t>(b) : next++;
      t.to_text[static_cast<size_t>(b)] = codepoint_to_utf8(cp);
      t.to_byte[cp] = static_cast<int16_t>(b);
    }
  });
  return t;
}

bool is_letter(uint16_t f) {
  return (f & cat_letter) != 0;
}
bool is_number(uint16_t f) {
  return (f & cat_number) != 0;
}
bool is_space_flag(uint16_t f) {
  return (f & is_whitespace) != 0;
}
bool is_other(uint16_t f) {
  return !is_space_flag(f) && !is_letter(f) && !is_number(f) &&
         (f & (cat_unassigned | cat_separator | cat_mark | cat_punctuation | cat_symbol | cat_control)) != 0;
}
bool is_crlf(uint32_t cp) {
  return cp == '\r' || cp == '\n';
}
uint32_t lower_ascii(uint32_t cp) {
  return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
}

// Contraction rule shared by the splitters: 's 't 'm 'd 're 've 'll; returns the end or 0.
size_t contraction_end(const std::vector<uint32_t>& c, size_t pos, bool lower) {
  const size_t n = c.size();
  if (c[pos] != '\'' || pos + 1 >= n) return 0;
  const uint32_t x = lower ? lower_ascii(c[pos + 1]) : c[pos + 1];
  if (x == 's' || x == 't' || x == 'm' || x == 'd') return pos + 2;
  if (pos + 2 < n) {
    const uint32_t y = lower ? lower_ascii(c[pos + 2]) : c[pos + 2];
    if ((x == 'r' && y == 'e') || (x == 'v' && y == 'e') || (x == 'l' && y == 'l')) return pos + 3;
  }
  return 0;
}

// qwen2 and granite differ only in how many digits one piece takes and in whether a punctuation
// run takes the line breaks after it.
std::vector<size_t> split_qwen_like(const std::vector<uint32_t>& c, size_t max_digits,
                                    bool punct_takes_crlf) {
  const size_t n = c.size();
  std::vector<uint16_t> f(n + 1, 0);
  for (size_t i = 0; i < n; ++i) f[i] = codepoint_flags(c[i]);
  std::vector<size_t> ends;
  size_t pos = 0;
  while (pos < n) {
    size_t end = contraction_end(c, pos, true);
    if (end == 0 && !is_crlf(c[pos]) && !is_number(f[pos]) && (is_letter(f[pos]) || is_letter(f[pos + 1]))) {
      end = pos + 1;
      while (end < n && is_letter(f[end])) ++end;
    }
    if (end == 0 && is_number(f[pos])) {
      end = pos + 1;
      while (end < n && end - pos < max_digits && is_number(f[end])) ++end;
    }
    if (end == 0) {
      const bool space = c[pos] == ' ';
      const uint16_t g = space ? f[pos + 1] : f[pos];
      if (!is_space_flag(g) && !is_letter(g) && !is_number(g) && (f[pos] & ~cat_number) != 0) {
        end = space ? pos + 1 : pos;
        while (end < n && is_other(f[end])) ++end;
        if (punct_takes_crlf)
          while (end < n && is_crlf(c[end])) ++end;
        if (end == pos) end = pos + 1;
      }
    }
    if (end == 0 && is_space_flag(f[pos])) {
      size_t k = 0, after_break = 0;
      while (pos + k < n && is_space_flag(f[pos + k])) {
        if (is_crlf(c[pos + k])) after_break = pos + k + 1;
        ++k;
      }
      if (after_break != 0)
        end = after_break;
      else if (k >= 2 && pos + k < n)
        end = pos + k - 1;
      else
        end = pos + k;
    }
    if (end == 0) end = pos + 1;
    ends.push_back(end);
    pos = end;
  }
  return ends;
}

template <typename Split>
std::vector<std::string> pretokenize_bytes(std::string_view text, Split split, bool byte_level) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  const std::vector<uint32_t> cps = utf8_to_codepoints(text);
  const std::vector<size_t> ends = split(cps);
  size_t start = 0;
  for (size_t end : ends) {
    std::string bytes;
    for (size_t i = start; i < end; ++i) bytes += codepoint_to_utf8(cps[i]);
    if (byte_level) {
      std::string mapped;
      for (unsigned char b : bytes) mapped += byte_to_unicode(b);
      pieces.push_back(std::move(mapped));
    } else {
      pieces.push_back(std::move(bytes));
    }
    start = end;
  }
  return pieces;
}

}  // namespace

int utf8_sequence_length(uint8_t lead) {
  static constexpr int kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLengths[lead >> 4];
}

uint32_t decode_utf8(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const auto cont = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    if (!cont(pos + 1)) throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (2-byte)");
    const uint32_t cp = (uint32_t(lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if ((lead & 0xF0) == 0xE0) {
    if (!cont(pos + 1) || !cont(pos + 2))
      throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (3-byte)");
    const uint32_t cp =
        (uint32_t(lead & 0x0F) << 12) | (uint32_t(byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  if ((lead & 0xF8) == 0xF0) {
    if (!cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3))
      throw std::invalid_argument("transcribe::unicode: malformed UTF-8 (4-byte)");
    const uint32_t cp = (uint32_t(lead & 0x07) << 18) | (uint32_t(byte(pos + 1) & 0x3F) << 12) |
                        (uint32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
    pos += 4;
    return cp;
  }
  throw std::invalid_argument("transcribe::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> utf8_to_codepoints(std::string_view text) {
  std::vector<uint32_t> cps;
  cps.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) cps.push_back(decode_utf8(text, pos));
  return cps;
}

std::string codepoint_to_utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= kMaxCodepoint) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return out;
}

uint16_t codepoint_flags(uint32_t cp) {
  if (cp < 0x10000) return bmp_table().bits[cp];
  if (cp > kMaxCodepoint) return 0;
  // The last range that starts at or below cp.
  const CategoryRange* begin = kCategoryRanges;
  const CategoryRange* end = kCategoryRanges + kCategoryRangeCount;
  const CategoryRange* it =
      std::upper_bound(begin, end, cp, [](uint32_t v, const CategoryRange& r) { return v < r.first; });
  uint16_t bits = it == begin ? 0 : (it - 1)->bits;
  if (in_whitespace_set(cp)) bits |= is_whitespace;
  return bits;
}

const std::string& byte_to_unicode(uint8_t byte) {
  return byte_tables().to_text[byte];
}

int unicode_to_byte(std::string_view text) {
  if (text.empty()) return -1;
  size_t pos = 0;
  uint32_t cp = 0;
  try {
    cp = decode_utf8(text, pos);
  } catch (const std::invalid_argument&) {
    return -1;
  }
  if (pos != text.size() || cp >= byte_tables().to_byte.size()) return -1;
  return byte_tables().to_byte[cp];
}

std::vector<size_t> split_qwen2(const std::vector<uint32_t>& cps) {
  return split_qwen_like(cps, 1, true);
}
std::vector<size_t> split_granite(const std::vector<uint32_t>& cps) {
  return split_qwen_like(cps, 3, false);
}

std::vector<size_t> split_gpt2(const std::vector<uint32_t>& c) {
  const size_t n = c.size();
  std::vector<uint16_t> f(n + 1, 0);
  for (size_t i = 0; i < n; ++i) f[i] = codepoint_flags(c[i]);
  std::vector<size_t> ends;
  size_t pos = 0;
  while (pos < n) {
    size_t end = contraction_end(c, pos, false);
    const size_t s = c[pos] == ' ' ? pos + 1 : pos;
    if (end == 0 && s < n) {
      bool (*same)(uint16_t) = nullptr;
      if (is_letter(f[s]))
        same = is_letter;
      else if (is_number(f[s]))
        same = is_number;
      else if (is_other(f[s]))
        same = is_other;
      if (same != nullptr) {
        end = s + 1;
        while (end < n && same(f[end])) ++end;
      }
    }
    if (end == 0 && is_space_flag(f[pos])) {
      size_t k = 0;
      while (pos + k < n && is_space_flag(f[pos + k])) ++k;
      if (pos + k == n) {
        end = n;
      } else if (k >= 2) {
        // All but the last whitespace become pieces of their own; the last starts the next piece.
        for (size_t i = 1; i < k; ++i) ends.push_back(pos + i);
        pos += k - 1;
        continue;
      } else {
        end = pos + 1;
      }
    }
    if (end == 0) end = pos + 1;
    ends.push_back(end);
    pos = end;
  }
  return ends;
}

std::vector<std::string> pretokenize_qwen2(std::string_view text) {
  return pretokenize_bytes(text, split_qwen2, true);
}
std::vector<std::string> pretokenize_granite(std::string_view text) {
  return pretokenize_bytes(text, split_granite, true);
}
std::vector<std::string> pretokenize_gpt2(std::string_view text) {
  return pretokenize_bytes(text, split_gpt2, true);
}
std::vector<std::string> pretokenize_raw(std::string_view text) {
  return pretokenize_bytes(text, split_gpt2, false);
}

}  // namespace transcribe::blocks::unicode
