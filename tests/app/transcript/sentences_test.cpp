// Word times and sentences of one transcript chunk: the text's words get the engine's times (matched
// by their comparison forms, the rest spread over the gaps), and sentences start at sentence ends,
// pauses, marks and inside sentences longer than three seconds.
#include "app/transcript/sentences.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pravik::transcript {
namespace {

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Timed words for the text's words, one every `step` ms from `from`.
std::vector<TimedWord> evenly(const std::vector<std::string>& words, std::uint64_t step,
                              std::uint64_t from = 0) {
  std::vector<TimedWord> out;
  for (std::size_t i = 0; i < words.size(); ++i)
    out.push_back({words[i], from + i * step, from + i * step + step / 2});
  return out;
}

std::vector<std::string> texts(const std::vector<Sentence>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.text);
  return out;
}

TEST(NormaliseWord, KeepsLettersAndDigitsLowerCased) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Don't,", "dont"}, {"dont", "dont"}, {"Hello,", "hello"}, {"...", ""}, {"ÉCOLE!", "école"},
               {"R2-D2", "r2d2"},  {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalise_word(c.in), c.out) << c.in;
}

TEST(AlignWords, MatchesFormsAndSpreadsTheRest) {
  // Case and punctuation do not stop a match.
  auto a = align_words({"Hello,", "world."}, {{"hello", 100, 400}, {"world", 500, 900}});
  EXPECT_EQ(a, (std::vector<AlignedWord>{{100, 100, 400}, {500, 500, 900}}));

  // Five text words over two timed words, none matching: covers (0,0) (0,0) (0,0) (1,1) (1,1).
  a = align_words({"a1", "a2", "a3", "a4", "a5"}, {{"x", 1000, 1100}, {"y", 2000, 2100}});
  ASSERT_EQ(a.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], (AlignedWord{1000, 1000, 1100})) << i;
  for (int i = 3; i < 5; ++i) EXPECT_EQ(a[i], (AlignedWord{2000, 2000, 2100})) << i;

  // A translated text matches under half of its words: no match is used, times are spread.
  a = align_words({"uno", "dos", "tres", "hello"},
                  {{"one", 0, 10}, {"two", 100, 110}, {"three", 200, 210}, {"hello", 300, 310}});
  EXPECT_EQ(a[3].start, 300u);
  EXPECT_EQ(a[0].start, 0u);
  EXPECT_EQ(a[1].start, 100u);

  // Text words with no timed words in their gap take the previous match's start, without an end.
  a = align_words({"one", "extra", "two"}, {{"one", 100, 200}, {"two", 300, 400}});
  EXPECT_EQ(a[1], (AlignedWord{100, 100, std::nullopt}));
  // Before the first match: that match's start.
  a = align_words({"extra", "one", "two"}, {{"one", 100, 200}, {"two", 300, 400}});
  EXPECT_EQ(a[0], (AlignedWord{100, 100, std::nullopt}));

  // Starts never go backwards; an end before its start is dropped.
  a = align_words({"one", "two"}, {{"one", 500, 600}, {"two", 300, 200}});
  EXPECT_EQ(a[1].start, 500u);
  EXPECT_EQ(a[1].last, 500u);
  EXPECT_EQ(a[1].end, std::nullopt);
}

TEST(CutSentences, BreaksAtEndsPausesAndMarks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> starts;  // one per word
    std::vector<std::uint64_t> marks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one word", "Hello.", {0}, {}, {"Hello."}},
      {"full stops", "Yes. No.", {0, 400}, {}, {"Yes.", "No."}},
      {"closing mark dropped first", "(yes.) no", {0, 400}, {}, {"(yes.)", "no"}},
      {"only closing marks: the pause decides", "a \" b", {0, 300, 600}, {}, {"a \" b"}},
      {"a pause of a second", "one two three", {0, 300, 1400}, {}, {"one two", "three"}},
      {"a mark between words", "a b c d", {0, 300, 600, 900}, {500}, {"a b", "c d"}},
      {"a mark before the first word", "a b c d", {100, 300, 600, 900}, {50}, {"a b c d"}},
      {"a mark after the last word", "a b c d", {0, 300, 600, 900}, {1000}, {"a b c d"}},
      {"a mark leaving one word", "a b c d", {0, 300, 600, 900}, {200}, {"a b c d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = split(c.text);
    std::vector<AlignedWord> a;
    for (auto s : c.starts) a.push_back({s, s, s + 100});
    EXPECT_EQ(texts(cut_sentences(words, a, c.marks)), c.want);
  }
}

TEST(CutSentences, SplitsLongSentencesAtClausesOrTheBiggestPause) {
  // Words every 400 ms, a comma after the word at 2 s: the sentence splits after the comma once a
  // word starts more than 3 s in.
  auto words = split("w0 w1 w2 w3 w4, w5 w6 w7 w8 w9 w10");
  auto a = align_words(words, evenly(words, 400));
  auto s = cut_sentences(words, a, {});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "w0 w1 w2 w3 w4,");
  EXPECT_EQ(s[1].start, 2000u);

  // No clause mark: the split goes to the largest pause among the words at least 1.5 s in.
  std::vector<AlignedWord> b;
  const std::uint64_t starts[] = {0, 400, 800, 1200, 1600, 2000, 2700, 3100, 3500, 3900, 4300, 4700};
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    plain.push_back("p" + std::to_string(i));
    b.push_back({starts[i], starts[i], starts[i] + 100});
  }
  s = cut_sentences(plain, b, {});
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[1].start, 2700u) << "the 700 ms pause is the biggest";

  // Equal pauses: the later candidate.
  std::vector<AlignedWord> c;
  std::vector<std::string> even;
  for (int i = 0; i < 12; ++i) {
    even.push_back("e" + std::to_string(i));
    c.push_back({std::uint64_t(i) * 400, std::uint64_t(i) * 400, std::nullopt});
  }
  s = cut_sentences(even, c, {});
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[1].start, 3200u) << "pauses all 400 ms: the latest candidate, the word past 3 s";

  // Over 3 s, no clause mark, and the chunk ends before any word 4 s in: not split.
  std::vector<AlignedWord> d;
  std::vector<std::string> short_tail;
  for (int i = 0; i < 9; ++i) {
    short_tail.push_back("s" + std::to_string(i));
    d.push_back({std::uint64_t(i) * 450, std::uint64_t(i) * 450, std::nullopt});
  }
  EXPECT_EQ(cut_sentences(short_tail, d, {}).size(), 1u);
}

}  // namespace
}  // namespace pravik::transcript
