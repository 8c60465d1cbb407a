// UTF-8 decoding and encoding, the Unicode 15.1 general-category table, the whitespace set, the
// byte-level alphabet and the three rule-based pre-tokenizers (qwen2, granite, gpt2) that cut a
// text into pieces before byte-pair merging. Malformed input raises std::invalid_argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::blocks::unicode {

enum CategoryBits : uint16_t {
  cat_unassigned = 0x001,
  cat_number = 0x002,
  cat_letter = 0x004,
  cat_separator = 0x008,
  cat_mark = 0x010,
  cat_punctuation = 0x020,
  cat_symbol = 0x040,
  cat_control = 0x080,
  is_whitespace = 0x100,
};

// One run of equal category bits, from `first` to the next entry's first code point.
struct CategoryRange {
  uint32_t first;
  uint16_t bits;
};

// The generated range table (sorted, covering U+0000..U+10FFFF, ending with a sentinel entry at
// U+110000 without bits) and its length.
extern const CategoryRange kCategoryRanges[];
extern const size_t kCategoryRangeCount;
// The Unicode version the table was generated from.
extern const char kCategoryTableVersion[];

int utf8_sequence_length(uint8_t lead);
uint32_t decode_utf8(std::string_view text, size_t& pos);
std::vector<uint32_t> utf8_to_codepoints(std::string_view text);
std::string codepoint_to_utf8(uint32_t cp);
uint16_t codepoint_flags(uint32_t cp);

const std::string& byte_to_unicode(uint8_t byte);
// The byte a one-code-point text stands for in the byte-level alphabet, or -1. Never throws.
int unicode_to_byte(std::string_view text);

// End positions (in code points) of the pieces.
std::vector<size_t> split_qwen2(const std::vector<uint32_t>& cps);
std::vector<size_t> split_granite(const std::vector<uint32_t>& cps);
std::vector<size_t> split_gpt2(const std::vector<uint32_t>& cps);

// Pieces rewritten in the byte-level alphabet.
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_gpt2(std::string_view text);
// gpt2 pieces kept as their UTF-8 bytes.
std::vector<std::string> pretokenize_raw(std::string_view text);

}  // namespace transcribe::blocks::unicode
