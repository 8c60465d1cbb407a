// The transcript's file formats: "words.json" written and read back (and the older layout read),
// the transcript lines' moments, the caption lines cut from the words, and the events file's reader.
#include <gtest/gtest.h>

#include <limits>

#include "app/studio/side_files.h"
#include "app/transcript/events.h"
#include "app/transcript/words.h"

namespace pravik::transcript {
namespace {

TEST(WordsFile, WritesCompactLayoutTwo) {
  EXPECT_EQ(words_file_text({{"Hello,", 1200, 1460}, {"wörld", 1500, std::nullopt}}),
            R"({"version":2,"words":[[1200,1460,"Hello,"],[1500,null,"wörld"]]})");
  EXPECT_EQ(words_file_text({}), R"({"version":2,"words":[]})");
  std::vector<TimedWord> words{{"a\"b", 0, 5}, {"c", 7, std::nullopt}};
  EXPECT_EQ(read_words_text(words_file_text(words)), words);
}

TEST(WordsFile, ReadsWholeFilesOrNothing) {
  struct Case {
    const char* text;
    std::vector<TimedWord> want;
  } cases[] = {
      {R"({"version":2,"words":[[0,10,"a"],[20,null,"b"]]})", {{"a", 0, 10}, {"b", 20, std::nullopt}}},
      {R"({"version":1,"words":[[0,"Hi"],[400,"there"]]})",
       {{"Hi", 0, std::nullopt}, {"there", 400, std::nullopt}}},
      {R"({"version":2,"words":[[0,null,"a"]],"extra":true})", {{"a", 0, std::nullopt}}},
      {R"({"version":3,"words":[]})", {}},
      {R"({"words":[[0,null,"a"]]})", {}},
      {R"({"version":2,"words":[[100,"a"]]})", {}},
      {R"({"version":2,"words":[[100,50,"a","b"]]})", {}},
      {R"({"version":2,"words":[[-1,null,"a"]]})", {}},
      {R"({"version":2,"words":[[1.5,null,"a"]]})", {}},
      {R"({"version":2,"words":[[1,null,7]]})", {}},
      {R"({"version":2})", {}},
      {R"([1,2])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_words_text(c.text), c.want) << c.text;
}

TEST(TranscriptLines, MomentsInMinutesSecondsAndTenths) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  } cases[] = {{0, "[0:00.0] x\n"},        {7300, "[0:07.3] x\n"},     {65430, "[1:05.4] x\n"},
               {3599950, "[59:59.9] x\n"}, {3600000, "[60:00.0] x\n"}, {3662000, "[61:02.0] x\n"},
               {99, "[0:00.0] x\n"}};
  for (const auto& c : cases) EXPECT_EQ(transcript_line(c.ms, "x"), c.want) << c.ms;
}

std::vector<studio::TimedWord> run(std::size_t n, std::uint64_t step = 300, std::uint64_t from = 0) {
  std::vector<studio::TimedWord> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"w" + std::to_string(i), from + i * step, std::nullopt});
  return out;
}

std::vector<std::size_t> sizes(const std::vector<studio::CaptionLine>& lines) {
  std::vector<std::size_t> out;
  for (const auto& l : lines) out.push_back(l.words.size());
  return out;
}

TEST(CaptionLines, SixWordsAvoidingJoiningWordsAndOrphans) {
  auto named = [](std::vector<std::string> texts) {
    auto words = run(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) words[i].text = texts[i];
    return words;
  };
  std::vector<std::string> fifteen(15, "word");
  auto with = [&](std::initializer_list<std::pair<std::size_t, const char*>> at) {
    auto t = fifteen;
    for (auto [i, w] : at) t[i] = w;
    return named(t);
  };
  struct Case {
    const char* name;
    std::vector<studio::TimedWord> words;
    std::vector<std::size_t> want;
  };
  std::vector<studio::TimedWord> paused = run(4);
  paused[1].start = paused[0].start + 1500;
  paused[2].start = paused[1].start + 300;
  paused[3].start = paused[2].start + 300;
  std::vector<studio::TimedWord> almost = paused;
  almost[1].start = almost[0].start + 1499;
  almost[2].start = almost[1].start + 300;
  almost[3].start = almost[2].start + 300;
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"ten words", run(10), {6, 4}},
      {"seven words: the remainder joins", run(7), {7}},
      {"eleven words", run(11), {6, 5}},
      {"sixth word 'the'", with({{5, "the"}}), {7, 8}},
      {"sixth word 'the,'", with({{5, "the,"}}), {6, 6, 3}},
      {"three joining words", with({{5, "the"}, {6, "of"}, {7, "a"}}), {8, 7}},
      {"I is joining", with({{5, "I"}}), {7, 8}},
      {"I'm is not", with({{5, "I'm"}}), {6, 6, 3}},
      {"a 1.5 s pause ends a line", paused, {1, 3}},
      {"a 1.499 s pause does not", almost, {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(sizes(studio::build_caption_lines(c.words)), c.want) << c.name;
}

TEST(CaptionLines, EndTimes) {
  auto lines = studio::build_caption_lines(run(10, 300, 1000));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_DOUBLE_EQ(lines[0].start, 1.0);
  EXPECT_DOUBLE_EQ(lines[0].end, 2.8) << "the next line's first word starts before 1.2 s after the last";
  EXPECT_DOUBLE_EQ(lines[1].end, 3.7 + 1.2);
  EXPECT_DOUBLE_EQ(lines[1].words[0].start, 2.8);
  // A line followed at once: at least 1 ms after its start.
  std::vector<studio::TimedWord> same(12, studio::TimedWord{"w", 500, std::nullopt});
  lines = studio::build_caption_lines(same);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_DOUBLE_EQ(lines[i].end, 0.501);
}

TEST(EventsFile, ReadsTheFieldsTheTranscriptNeeds) {
  auto e = read_events_file(" {} ");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(*e, EventsFile{});

  e = read_events_file(R"({"version":1,"width":1920,"height":1080.5,"duration":12.5,
      "cursor":[[0,1,2],[0.5,3.5,4]],"clicks":[[-1,5,6],[2.0004,0,0]],"keys":[{"t":1},3,"x"],
      "marks":[{"t0":2.5,"label":"here"},[7]],"camera":[{"anything":[1,2]}],"releases":null})");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->width, 1920);
  EXPECT_EQ(e->height, 1080.5);
  EXPECT_EQ(e->duration, 12.5);
  EXPECT_EQ(e->cursor.size(), 2u);
  EXPECT_EQ(e->keys.size(), 3u);
  EXPECT_EQ(e->marks, (std::vector<MarkTime>{{2.5}, {7}}));
  EXPECT_EQ(transcript_moments(*e), (std::vector<std::uint64_t>{0, 2000, 2500, 7000}));
}

TEST(EventsFile, AnyFaultFailsTheWholeRead) {
  const char* bad[] = {
      R"({"cursor":[[1,2]]})",
      R"({"cursor":[[1,2,3,4]]})",
      R"({"clicks":[[1,"2",3]]})",
      R"({"width":"wide"})",
      R"({"width":null})",
      R"({"marks":[{"t":1}]})",
      R"({"marks":[[1,2]]})",
      R"({"marks":[{"t0":1,"t0":2}]})",
      R"({"keys":{}})",
      R"({"width":1,"width":2})",
      R"({"other":1,"other":2})",
      R"({} x)",
      R"([])",
      R"({"width":1)",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(read_events_file(text).ok()) << text;
  // Keys repeated inside values the reader skips do not matter.
  EXPECT_TRUE(read_events_file(R"({"camera":[{"a":1,"a":2}]})").ok());
}

TEST(EventsFile, MillisecondsRoundHalfAwayFromZero) {
  EXPECT_EQ(ms_from_seconds(-3), 0u);
  EXPECT_EQ(ms_from_seconds(0.0005), 1u);
  EXPECT_EQ(ms_from_seconds(0.0004), 0u);
  EXPECT_EQ(ms_from_seconds(2.5), 2500u);
  EXPECT_EQ(ms_from_seconds(1e300), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace pravik::transcript
