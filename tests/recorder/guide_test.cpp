// The recorder's guide writer apart from the video: its command line, the transcript lines it reads,
// the moments of the events file, which moments get pictures, and the page's frames command.
#include "recorder/guide.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

TEST(GuideOptions, FlagsAndMistakes) {
  auto o = parse_guide_options(
      {"--video", "/v/a.mp4", "--await-transcript", "--events", "e.json", "--picture", "c.mp4"});
  ASSERT_TRUE(o.ok()) << o.message();
  EXPECT_EQ(o->video, "/v/a.mp4");
  EXPECT_TRUE(o->await_transcript);
  EXPECT_EQ(o->events, "e.json");
  EXPECT_EQ(o->picture, "c.mp4");
  EXPECT_FALSE(parse_guide_options({}).ok());
  EXPECT_FALSE(parse_guide_options({"--video"}).ok());
  EXPECT_FALSE(parse_guide_options({"--video", "a", "--loud"}).ok());
}

TEST(GuideReading, TranscriptLinesAndEventMoments) {
  auto said =
      read_said_lines("[0:01.5] Hello there.\r\n[61:02.0] Later.\nnot a line\n[0:99.0] bad\n[1:00.0]x\n");
  EXPECT_EQ(said, (std::vector<SaidLine>{{1.5, "Hello there."}, {3662.0, "Later."}}));
  auto e =
      read_event_moments(R"({"clicks":[[1,2,3],[2.5,0,0]],"marks":[{"t0":3,"label":"look"},{"t":4},[5]]})");
  EXPECT_EQ(e.clicks, (std::vector<double>{1, 2.5}));
  ASSERT_EQ(e.marks.size(), 3u);
  EXPECT_EQ(e.marks[0], (std::pair<double, std::string>{3, "look"}));
  EXPECT_EQ(e.marks[1].first, 4);
  EXPECT_TRUE(read_event_moments("damaged").clicks.empty());
}

TEST(GuideTimeline, PicturesSpacedAndCapped) {
  EventMoments e;
  e.clicks = {0.2, 0.5, 3.0};
  e.marks = {{3.4, "m"}};
  auto t = guide_timeline({{0.0, "hi"}}, e);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].kind, GuideMoment::Kind::said);
  std::vector<bool> pictured;
  for (const auto& m : t) pictured.push_back(m.picture.has_value());
  EXPECT_EQ(pictured, (std::vector<bool>{true, false, false, true, false}))
      << "one picture per second at most";
  EXPECT_EQ(*t[3].picture, "frame-at-0.03.0.png");

  std::vector<SaidLine> many;
  for (int i = 0; i < 200; ++i) many.push_back({double(i) * 2, "w"});
  t = guide_timeline(many, {}, 60);
  std::size_t pictures = 0;
  for (const auto& m : t) pictures += m.picture ? 1 : 0;
  EXPECT_EQ(pictures, 60u);
}

TEST(GuidePage, TheFramesCommandQuotesEveryPath) {
  GuidePageFacts f{"/v/it's $(x).mp4", "/v/it's $(x).agent", "/opt/screen-recorder",
                   std::nullopt,       std::nullopt,         65.4};
  auto page = guide_page(f, {});
  EXPECT_NE(page.find("'/opt/screen-recorder' frames --video '/v/it'\\''s $(x).mp4' --at 0:03.5\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("(1:05.4 long)"), std::string::npos);
  EXPECT_EQ(moment_label(59.96), "1:00.0");
}

}  // namespace
}  // namespace recorder
