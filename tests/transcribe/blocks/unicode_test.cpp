// The Unicode category table (its size and per-category counts for Unicode 15.1), UTF-8 coding,
// the byte-level alphabet and the three pre-tokenizer splitters.
#include "blocks/unicode.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace transcribe::blocks::unicode {
namespace {

TEST(UnicodeTable, IsTheUnicode151RangeTable) {
  EXPECT_STREQ(kCategoryTableVersion, "15.1.0");
  ASSERT_EQ(kCategoryRangeCount, 2273u);
  EXPECT_EQ(kCategoryRanges[0].first, 0u);
  EXPECT_EQ(kCategoryRanges[kCategoryRangeCount - 1].first, 0x110000u);
  EXPECT_EQ(kCategoryRanges[kCategoryRangeCount - 1].bits, 0u);
  for (size_t i = 1; i < kCategoryRangeCount; ++i) {
    ASSERT_LT(kCategoryRanges[i - 1].first, kCategoryRanges[i].first) << i;
    ASSERT_NE(kCategoryRanges[i - 1].bits, kCategoryRanges[i].bits) << "runs are maximal at " << i;
  }
}

TEST(UnicodeTable, CodePointsPerCategoryMatchUnicode151) {
  std::map<uint16_t, uint32_t> counts;
  uint32_t whitespace = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    const uint16_t f = codepoint_flags(cp);
    counts[f & 0xFF] += 1;
    whitespace += (f & is_whitespace) != 0;
  }
  const std::map<uint16_t, uint32_t> want = {
      {cat_unassigned, 824718}, {cat_number, 1831},     {cat_letter, 136726}, {cat_separator, 19},
      {cat_mark, 2450},         {cat_punctuation, 842}, {cat_symbol, 7775},   {cat_control, 139751}};
  EXPECT_EQ(counts, want);
  EXPECT_EQ(whitespace, 25u);
  EXPECT_EQ(codepoint_flags(0x110000), 0);
  EXPECT_EQ(codepoint_flags(0xFFFFFFFF), 0);
}

TEST(UnicodeTable, SampleCodePoints) {
  const std::pair<uint32_t, uint16_t> cases[] = {
      {'A', cat_letter},
      {'7', cat_number},
      {' ', cat_separator | is_whitespace},
      {'\n', cat_control | is_whitespace},
      {0x00A0, cat_separator | is_whitespace},  // no-break space
      {0x200B, cat_control},                    // zero width space: a format character
      {0x0301, cat_mark},
      {0x20AC, cat_symbol},
      {0x3002, cat_punctuation},
      {0x1F600, cat_symbol},
      {0x2EBF0, cat_letter},  // CJK extension I, new in 15.1
      {0x2EE60, cat_unassigned},
      {0xE000, cat_control},
      {0x10FFFD, cat_control},
  };
  for (auto [cp, bits] : cases) EXPECT_EQ(codepoint_flags(cp), bits) << std::hex << cp;
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_to_codepoints(text), (std::vector<uint32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
  std::string back;
  for (uint32_t cp : utf8_to_codepoints(text)) back += codepoint_to_utf8(cp);
  EXPECT_EQ(back, text);
  EXPECT_EQ(utf8_sequence_length(0x41), 1);
  EXPECT_EQ(utf8_sequence_length(0x80), 1);
  EXPECT_EQ(utf8_sequence_length(0xC3), 2);
  EXPECT_EQ(utf8_sequence_length(0xE2), 3);
  EXPECT_EQ(utf8_sequence_length(0xF0), 4);
}

TEST(Utf8, MalformedInputRaisesInvalidArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xE2(\xAC", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
  };
  for (const auto& [text, message] : cases) {
    try {
      utf8_to_codepoints(text);
      ADD_FAILURE() << "no error for " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  try {
    codepoint_to_utf8(0x110000);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
  }
  // F4 90 80 80 decodes to U+110000; re-encoding it in a pre-tokenizer fails.
  EXPECT_EQ(utf8_to_codepoints("\xF4\x90\x80\x80"), std::vector<uint32_t>{0x110000});
  EXPECT_THROW(pretokenize_qwen2("\xF4\x90\x80\x80"), std::invalid_argument);
}

TEST(ByteAlphabet, MapsEveryByteAndBack) {
  for (int b = 0; b < 256; ++b) {
    const std::string& text = byte_to_unicode(static_cast<uint8_t>(b));
    EXPECT_EQ(unicode_to_byte(text), b);
    EXPECT_EQ(utf8_to_codepoints(text).size(), 1u);
  }
  EXPECT_EQ(byte_to_unicode(' '), "\xC4\xA0");  // U+0120
  EXPECT_EQ(byte_to_unicode('A'), "A");
  EXPECT_EQ(byte_to_unicode(0x00), "\xC4\x80");  // U+0100
  EXPECT_EQ(byte_to_unicode(0xAD), codepoint_to_utf8(0x143));
  EXPECT_EQ(unicode_to_byte("\xC4\xA0\xC4\xA0"), -1);
  EXPECT_EQ(unicode_to_byte(""), -1);
  EXPECT_EQ(unicode_to_byte("\xE2\x82\xAC"), -1);
  EXPECT_EQ(unicode_to_byte("\xC4"), -1);
}

std::vector<std::string> pieces(std::vector<size_t> (*split)(const std::vector<uint32_t>&),
                                const std::string& text) {
  const std::vector<uint32_t> cps = utf8_to_codepoints(text);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end : split(cps)) {
    std::string p;
    for (size_t i = start; i < end; ++i) p += codepoint_to_utf8(cps[i]);
    out.push_back(p);
    start = end;
  }
  return out;
}

using Pieces = std::vector<std::string>;

struct SplitCase {
  std::string text;
  Pieces qwen2, granite, gpt2;
};

TEST(Splitters, CutTextsAsEachPreTokenizerDoes) {
  const SplitCase cases[] = {
      {"Hello world", {"Hello", " world"}, {"Hello", " world"}, {"Hello", " world"}},
      {"I'LL", {"I", "'LL"}, {"I", "'LL"}, {"I", "'", "LL"}},
      {"don't", {"don", "'t"}, {"don", "'t"}, {"don", "'t"}},
      {"12345", {"1", "2", "3", "4", "5"}, {"123", "45"}, {"12345"}},
      {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", " ", " ", " b"}},
      {"a\n\nb", {"a", "\n\n", "b"}, {"a", "\n\n", "b"}, {"a", "\n", "\n", "b"}},
      {"hello!!\n", {"hello", "!!\n"}, {"hello", "!!", "\n"}, {"hello", "!!", "\n"}},
      {"end   ", {"end", "   "}, {"end", "   "}, {"end", "   "}},
      {"x\xC2\xA0y", {"x", "\xC2\xA0y"}, {"x", "\xC2\xA0y"}, {"x", "\xC2\xA0", "y"}},
      {"a\xE2\x80\x8B b",
       {"a", "\xE2\x80\x8B", " b"},
       {"a", "\xE2\x80\x8B", " b"},
       {"a", "\xE2\x80\x8B", " b"}},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
       {"caf\xC3\xA9", " \xE6\x97\xA5\xE6\x9C\xAC"},
       {"caf\xC3\xA9", " \xE6\x97\xA5\xE6\x9C\xAC"},
       {"caf\xC3\xA9", " \xE6\x97\xA5\xE6\x9C\xAC"}},
      {"", {}, {}, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(split_qwen2, c.text), c.qwen2);
    EXPECT_EQ(pieces(split_granite, c.text), c.granite);
    EXPECT_EQ(pieces(split_gpt2, c.text), c.gpt2);
  }
}

TEST(PreTokenizers, RewritePiecesInTheByteLevelAlphabet) {
  EXPECT_EQ(pretokenize_qwen2("Hello world"), (Pieces{"Hello", "\xC4\xA0world"}));
  EXPECT_EQ(pretokenize_gpt2("\xC3\xA9!"), (Pieces{"\xC3\x83\xC2\xA9", "!"}));
  EXPECT_EQ(pretokenize_raw("Hello world"), (Pieces{"Hello", " world"}));
  EXPECT_TRUE(pretokenize_granite("").empty());
}

}  // namespace
}  // namespace transcribe::blocks::unicode
