// The events file's reading rules: one bad member anywhere means no events at all.
#include "render/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pravik::render {
namespace {

TEST(EventsFile, AnyBadMemberMeansNoEvents) {
  const char* unreadable[] = {
      "",
      "[]",
      R"({"cursor": [[0, 1, 2], [1, "2", 3]]})",
      R"({"version": 1.5})",
      R"({"version": "1"})",
      R"({"version": 9223372036854775808})",
      R"({"pointers": [{"width": 10, "height": 10, "hotX": 0, "hotY": 0}]})",
      R"({"keys": [{"t": 1}]})",
      R"({"scale": true})",
      R"({"clicks": [1, 2, 3]})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(parse_events_file(text)) << text;
}

TEST(EventsFile, EmptyObjectHasNoRowsAndScaleTwo) {
  auto events = parse_events_file("{}");
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->cursor);
  EXPECT_EQ(events->scale_or_default(), 2.0);
}

TEST(EventsFile, ReadsRowsAsTheyStandAndIgnoresUnknownKeys) {
  auto events = parse_events_file(
      R"({"scale": 1, "marks": [{"t": 1}], "cursor": [[0, 1], [1, 2, 3, 4]],
          "pointers": [{"width": 16, "height": 16, "hotX": 1, "hotY": 2, "png": "AAAA"}],
          "pointer": [[0, 0]], "keys": [{"t": 0.5, "label": "⌘C"}], "version": -3.0})");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->version, -3);
  EXPECT_EQ(events->scale_or_default(), 1.0);
  ASSERT_EQ(events->cursor->size(), 2u);
  EXPECT_EQ(events->cursor->at(1), (Row{1, 2, 3, 4}));  // short and long rows are the users' concern
  EXPECT_EQ(events->keys->at(0).label, "⌘C");
  auto again = parse_events_file(write_events_file(*events));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *events);
}

TEST(EventsFile, MissingOrUnreadableFilesGiveNoEvents) {
  auto dir = std::filesystem::temp_directory_path() / ("render-events-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(read_events_file((dir / "missing.json").string()));
  EXPECT_FALSE(read_events_file(dir.string()));
  { std::ofstream(dir / "good.json") << R"({"clicks": [[1, 2, 3]]})"; }
  auto events = read_events_file((dir / "good.json").string());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->clicks->size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pravik::render
