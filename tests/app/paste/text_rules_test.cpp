// The transcript text rules as tables: filler words by language, stutters, spacing, custom-word
// correction, replacements, and the Chinese script conversion.
#include "app/paste/text_rules.h"

#include <gtest/gtest.h>

#include "app/paste/custom_words.h"
#include "app/paste/replacements.h"

namespace pravik::paste {
namespace {

using settings::AppSettings;

struct FillerCase {
  const char* text;
  LanguageHint hint;
  const char* expected;
};

TEST(TextRules, RemovesFillersByLanguageAndKeepsPunctuationTidy) {
  const FillerCase cases[] = {
      {"Um, so we ship today.", LanguageHint::of("en"), "So we ship today."},
      {"We could, um, ship today.", LanguageHint::of("en"), "We could, ship today."},
      {"I uh think", LanguageHint::of("en"), "I think"},
      {"so uh.", LanguageHint::of("en"), "so."},
      {"Ähm, ja.", LanguageHint::of("de"), "Ja."},
      {"Ähm, ja.", LanguageHint::of("en"), "Ähm, ja."},
      {"ER is busy", LanguageHint::of("en"), "ER is busy"},
      {"Er, yes", LanguageHint::of("en"), "Yes"},
      {"umbrella and hmm-hmm", LanguageHint::of("en"), "umbrella and hmm-hmm"},
      {"Um, uh.", LanguageHint::of("en"), ""},
      {"Yes, um", LanguageHint::of("en"), "Yes"},
      {"Хм, да", LanguageHint::of("ja"), "Да"},
      {"Um, hello", LanguageHint::unknown(), "Hello"},
      {"Um, hello", LanguageHint::of("de"), "Um, hello"},
      {"Um, hello", LanguageHint::of("en-US"), "Hello"},
      {"Um, hello", LanguageHint::of("en_GB"), "Hello"},
      {"Um, hello", LanguageHint::of("EN"), "Um, hello"},
      {"Um, hello", LanguageHint::of("eng"), "Um, hello"},
      {"Euh, bonjour", LanguageHint::of("fr"), "Bonjour"},
      {"He said (um) yes", LanguageHint::of("en"), "He said () yes"},
  };
  AppSettings s;
  for (const auto& c : cases)
    EXPECT_EQ(apply_text_rules(c.text, s, false, c.hint, {}), c.expected) << c.text << " / " << c.hint.code;
}

TEST(TextRules, CollapsesStuttersAndSpacing) {
  const std::pair<const char*, const char*> cases[] = {
      {"the the the cat", "the cat"},
      {"the the cat", "the the cat"},
      {"The THE the end", "The end"},
      {"no. no. no.", "no. no. no."},
      {"Line one\nline two", "Line one line two"},
      {"  spaced \t out\u00a0\u00a0words  ", "spaced out words"},
      {"", ""},
  };
  AppSettings s;
  for (const auto& [in, out] : cases)
    EXPECT_EQ(apply_text_rules(in, s, false, LanguageHint::of("en"), {}), out) << in;
}

TEST(TextRules, CustomFillerListReplacesTheBuiltInOne) {
  AppSettings s;
  s.custom_filler_words = std::vector<std::string>{"  ", ""};
  EXPECT_EQ(apply_text_rules("Um, uh, hello", s, false, LanguageHint::of("en"), {}), "Um, uh, hello");
  s.custom_filler_words = std::vector<std::string>{" Like "};
  EXPECT_EQ(apply_text_rules("I like LIKE likely it", s, false, LanguageHint::of("en"), {}), "I likely it");
  s.filler_word_removal_enabled = false;
  EXPECT_EQ(apply_text_rules("Um, like, yes", s, false, LanguageHint::of("en"), {}), "Um, like, yes");
}

TEST(TextRules, DetectsTheLanguageWithinTheAllowlist) {
  const std::string english =
      "Um, we are going to ship the new release of the application on Monday morning after the review "
      "meeting "
      "with the whole team.";
  AppSettings s;
  EXPECT_EQ(detect_language(english, {}), std::optional<std::string>("en"));
  EXPECT_EQ(detect_language(english, {"en-US", "de"}), std::optional<std::string>("en"));
  EXPECT_EQ(detect_language(english, {"xx", "qqq"}), std::nullopt);
  EXPECT_EQ(apply_text_rules(english, s, false, LanguageHint::detect(), {}).substr(0, 6), "We are");
  // Unknown allowlist codes: no detection, so "um" (English only) stays.
  EXPECT_EQ(apply_text_rules(english, s, false, LanguageHint::detect(), {"xx"}).substr(0, 6), "Um, we");
}

TEST(CustomWords, CorrectsSplitAndMiscasedWords) {
  struct Case {
    std::vector<std::string> words;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {{"OpenAI"}, "open ai is great", "OpenAI is great"},
      {{"OpenAI"}, "Open AI is great", "OpenAI is great"},
      {{"OpenAI"}, "OPEN AI", "OPENAI"},
      {{"OpenAI"}, "(open ai),", "(OpenAI),"},
      {{"OpenAI"}, "open, ai", "open, ai"},
      {{"OpenAI"}, "open (ai)", "OpenAI)"},
      {{"R&D"}, "r and d budget", "R&D budget"},
      {{"R&D"}, "rd budget", "R&D budget"},
      {{"ChatGPT", "chat gpt"}, "chat gpt", "ChatGPT"},
      {{"abc", "ab"}, "a b c", "abc"},
      {{"&"}, "rock and roll", "rock & roll"},
      {{"Zürich"}, "zurich zürich", "zurich zürich"},
      {{"iPhone"}, "I phone", "IPHONE"},
      {{"OpenAI"}, "line\nbreaks  and   spaces", "line breaks and spaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(correct_custom_words(c.text, c.words, 0.18), c.expected) << c.text;
  EXPECT_EQ(correct_custom_words("open ai", {"OpenAI"}, 0.0), "open ai");
  AppSettings s;
  s.custom_words = {"OpenAI"};
  EXPECT_EQ(correct_gap("  open ai \n", true, s), "  OpenAI \n");
  EXPECT_EQ(correct_gap("  open ai \n", false, s), "  open ai \n");
}

TEST(CustomWords, ScoresSimilarity) {
  EXPECT_DOUBLE_EQ(*similarity_score("hello", "hallo"), 0.2 * 0.3);
  EXPECT_EQ(similarity_score("cat", "catalogue"), std::nullopt);
  EXPECT_DOUBLE_EQ(*similarity_score("same", "same"), 0.0);
  EXPECT_EQ(soundex("hello"), "h400");
  EXPECT_EQ(soundex("robert"), "r163");
  EXPECT_EQ(soundex("pfister"), "p123");  // the first letter does not absorb a same-coded second one
  EXPECT_EQ(normalize_word("R&D!"), "rd");
  EXPECT_EQ(normalize_word("New York!"), "newyork");
  EXPECT_EQ(split_affixes("(\u201cOpenAI\u201d),"),
            std::make_pair(std::string("(\u201c"), std::string("\u201d),")));
  EXPECT_EQ(match_forms("Zürich", 0).size(), 0u);
  EXPECT_EQ(match_forms("R&D", 2), (std::vector<MatchForm>{{"rd", 2}, {"randd", 2}}));
}

TEST(Replacements, ApplyWholeWordsLongestFirstWithTidyDeletions) {
  struct Case {
    settings::WordReplacements rules;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {{{"gonna", "going to"}}, "I'm Gonna go", "I'm going to go"},
      {{{"open a i", "OpenAI"}}, "OPEN A I rocks", "OpenAI rocks"},
      {{{"open a i", "OpenAI"}}, "open  a\ti\u00a0now", "OpenAI\u00a0now"},
      {{{"open a i", "OpenAI"}}, "open\na i", "OpenAI"},
      {{{"cat", "dog"}}, "concatenate", "concatenate"},
      {{{"cat", "dog"}}, "cat's", "dog's"},
      {{{"cat", "dog"}}, "cat_2", "cat_2"},
      {{{"东京", "Tokyo"}}, "我在东京工作", "我在Tokyo工作"},
      {{{"new york", "New York"}, {"york", "Yorkshire"}}, "new york city", "New York city"},
      {{{"um", ""}}, "I, um, think", "I, think"},
      {{{"um", ""}}, "We um really", "We really"},
      {{{"um", ""}}, "so um", "so"},
      {{{"um", ""}}, "Um, so we go", "So we go"},
      {{{"you know", ""}}, "It was, you know, fine", "It was, fine"},
      {{{"   ", "x"}}, "a b", "a b"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.word_replacements = c.rules;
    EXPECT_EQ(apply_word_replacements(c.text, s, false), c.expected) << c.text;
  }
  AppSettings s;
  s.custom_words = {"OpenAI"};
  EXPECT_EQ(apply_word_replacements("open  ai", s, true), "OpenAI");
  s.word_replacements = {{"gonna", "going to"}};
  EXPECT_EQ(apply_word_replacements("gonna use open ai ", s, true), "going to use OpenAI ");
}

TEST(Replacements, StoredListIsCleaned) {
  auto cleaned = clean_word_replacements(
      {{"Gonna", "going to"}, {"gonna", "x"}, {"  open   ai ", "  OpenAI "}, {" ", "y"}});
  EXPECT_EQ(cleaned, (settings::WordReplacements{{"Gonna", "going to"}, {"open ai", "OpenAI"}}));
}

TEST(ChineseScript, ConvertsOnlyForTheTwoScripts) {
  EXPECT_EQ(convert_chinese_script("汉语", "zh-Hant"), "漢語");
  EXPECT_EQ(convert_chinese_script("漢語", "zh-Hans"), "汉语");
  EXPECT_EQ(convert_chinese_script("漢語", "zh"), "漢語");
}

}  // namespace
}  // namespace pravik::paste
