// The output check of the guarded tidy: which answers replace the dictation and which keep it.
#include "app/paste/cleanup.h"

#include <gtest/gtest.h>

#include "app/paste/on_device.h"

namespace pravik::paste {
namespace {

TEST(CleanupCheck, AcceptsSmallExplainableChangesOnly) {
  struct Case {
    const char* dictation;
    const char* answer;
    bool accepted;
  };
  const Case cases[] = {
      {"Hello there", "hello there!", true},
      {"Hello there", "<transcript>Hello there</transcript>", true},
      {"Book it for 3, no wait, 4", "Book it for 4", true},
      {"Book it for 3, no wait, 4", "Book it for 3 4", false},
      {"Um, so I think it works", "I think it works", true},
      {"I think so it works", "I think it works", false},
      {"You know, it works", "It works", true},
      {"Do you know it works", "Do it works", false},
      {"It was like great", "It was great", false},
      {"Like I said", "I said", true},
      {"The the report", "The report", true},
      {"twenty five people", "25 people", false},
      {"3 apples", "three apples", false},
      {"I do not agree", "I do agree", false},
      {"I don't agree", "I do not agree", true},
      {"I saw cat", "I saw the cat", true},
      {"I saw cat", "I saw this cat", false},
      {"I saw cat", "I saw a big cat", false},
      {"I saw cat", "I saw no cat", false},
      {"recieve the pakage", "receive the package", true},
      {"recieve the pakage", "obtain the package", false},
      {"Hello", "", false},
      {"Hello", "<transcript></transcript>", false},
      {"short", "this answer is far far longer than the dictation ever was", false},
      {"a b c d e f g h i j k l", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_cleanup_output(c.dictation, c.answer).has_value(), c.accepted)
        << c.dictation << " -> " << c.answer;
}

TEST(CleanupCheck, SelfCorrectionLengthLimits) {
  // 12 removed words ending in "scratch that" plus two: accepted; the signal in the middle: rejected.
  std::string tail = " then we ship it";
  std::string near_end = "alpha beta gamma delta epsilon zeta eta theta iota scratch that kappa" + tail;
  EXPECT_TRUE(verify_cleanup_output(near_end, tail.substr(1)).has_value());
  std::string middle = "alpha beta gamma delta scratch that epsilon zeta eta theta iota kappa" + tail;
  EXPECT_FALSE(verify_cleanup_output(middle, tail.substr(1)).has_value());
  std::string long_one =
      "a1 b c d e f g h i j k l m n o p scratch that q" + tail;  // 19 words removed with a signal
  EXPECT_FALSE(verify_cleanup_output(long_one, tail.substr(1)).has_value());
}

TEST(CleanupCheck, StripsOnePairOfQuotesUnlessTheDictationHasThem) {
  EXPECT_EQ(verify_cleanup_output("Hello there", "\"Hello there.\""),
            std::optional<std::string>("Hello there."));
  EXPECT_EQ(verify_cleanup_output("Hello there", "\u201cHello there\u201d"),
            std::optional<std::string>("Hello there"));
  EXPECT_EQ(verify_cleanup_output("\"Hello there\"", "\"Hello there\""),
            std::optional<std::string>("\"Hello there\""));
  EXPECT_EQ(verify_cleanup_output("Hello", "\"   \""), std::nullopt);
}

TEST(CleanupCheck, TooManyWordsAreRejectedBeforeComparing) {
  std::string big;
  for (int i = 0; i < 3001; ++i) big += "w ";
  EXPECT_FALSE(verify_cleanup_output(big, big).has_value());
}

TEST(CleanupText, StripThinkBlock) {
  const std::pair<const char*, const char*> cases[] = {
      {"<think>plan</think>  Hello there. ", "Hello there."},
      {"  <think>never closed\nwords  ", "  <think>never closed\nwords  "},
      {"<think></think>", ""},
      {"plain answer ", "plain answer "},
      {"Hi <think>x</think> there", "Hi <think>x</think> there"},
      {"<think>a</think>b</think>c", "b</think>c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_think_block(in), out) << in;
}

TEST(CleanupText, StripInvisibleCharsKeepsEverythingElse) {
  EXPECT_EQ(strip_invisible_chars("wo\u200Brd\uFEFF and\u200C\u200D\nline é"), "word and\nline é");
  EXPECT_EQ(strip_invisible_chars("\xE2\x80"), "\xE2\x80") << "a cut-off sequence is kept as it is";
  // Stray bytes on both sides of a removed character must not join into another one.
  EXPECT_EQ(strip_invisible_chars("\xEFo\xE2\xE2\x80\x8D\x80\x8Dnion"), "\xEFonion");
}

TEST(CleanupText, SplitWords) {
  EXPECT_TRUE(split_words(" \n\t ").empty());
  EXPECT_TRUE(split_words("-- '' !").empty());
  EXPECT_EQ(split_words("  one two\nthree  "), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(CleanupText, Helpers) {
  EXPECT_EQ(split_words("Don't, um, DON\u2019T!"), (std::vector<std::string>{"dont", "um", "dont"}));
  EXPECT_EQ(split_words("3,5"), (std::vector<std::string>{"3", "5"}));
  EXPECT_EQ(strip_think_block("  <think>hmm</think>\n Answer"), "Answer");
  EXPECT_EQ(strip_think_block("<think>open"), "<think>open");
  EXPECT_EQ(strip_invisible_chars("a\u200bb\ufeffc"), "abc");
  EXPECT_EQ(cleanup_user_message(" x "), "<transcript>\n x \n</transcript>");
  EXPECT_EQ(on_device_time_limit_ms(""), 2000u);
  EXPECT_EQ(on_device_time_limit_ms(std::string(5000, 'a')), 10000u);
}

TEST(OnDevice, ReportsUnavailableAndRefusesNulBytes) {
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  auto r = cleanup_with_apple_intelligence("sys", "text", 0, 1000, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Apple Intelligence is not currently available on this device.");
  auto nul = cleanup_with_apple_intelligence(std::string("ab\0c", 4), "text", 0, 1000, true);
  EXPECT_EQ(nul.message(), "nul byte found in provided data at position: 2");
  free_apple_llm_response(nullptr);
}

}  // namespace
}  // namespace pravik::paste
