// The render plan's reading rules: what is refused whole, what is accepted, and the round trip
// through the writer.
#include "render/plan.h"

#include <gtest/gtest.h>

namespace pravik::render {
namespace {

TEST(RenderPlan, RefusesPlansThatBreakTheReadingRules) {
  const char* refused[] = {
      "",
      "not json",
      "[]",
      "{}",
      R"({"input": null})",
      R"({"input": 3})",
      R"({"input": "a.mp4", "padding": "0.1"})",
      R"({"input": "a.mp4", "follow": 1})",
      R"({"input": "a.mp4", "captions": {}})",
      R"({"input": "a.mp4", "captions": {"lines": [{"start": 0, "end": 1}]}})",
      R"({"input": "a.mp4", "clips": [{"start": 0, "end": 1}, {"start": "2", "end": 3}]})",
      R"({"input": "a.mp4", "zooms": {}})",
      R"({"input": "a.mp4", "background": {"colors": ["#fff"]}})",
      R"({"input": "a.mp4", "background": {"kind": "mesh", "blobs": [{"x": 0, "y": 0, "rx": 1, "ry": 1}]}})",
      R"({"input": "a.mp4", "texts": [{"text": 5}]})",
      R"({"input": "a.mp4", "camera": {"shape": "circle"}})",
      R"({"input": "a.mp4"} trailing)",
  };
  for (const char* text : refused) {
    auto plan = read_render_plan(text);
    ASSERT_FALSE(plan.ok()) << text;
    EXPECT_EQ(plan.message(), "The preview's plan could not be read");
  }
}

TEST(RenderPlan, OnlyInputIsACompletePlan) {
  auto plan = read_render_plan(R"({"input": "a.mp4"})");
  ASSERT_TRUE(plan.ok());
  RenderPlan expected;
  expected.input = "a.mp4";
  EXPECT_EQ(*plan, expected);
}

TEST(RenderPlan, NullAndAbsentOptionalMembersAreTheSame) {
  auto with_nulls = read_render_plan(
      R"({"input": "a.mp4", "padding": null, "background": null, "clips": null, "sound": {"mute": null},
          "camera": {"file": "c.mov", "x": null}})");
  auto without = read_render_plan(R"({"input": "a.mp4", "sound": {}, "camera": {"file": "c.mov"}})");
  ASSERT_TRUE(with_nulls.ok());
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(*with_nulls, *without);
}

TEST(RenderPlan, ReadsEveryRecordAndSkipsUnknownKeys) {
  auto plan = read_render_plan(R"({
    "input": "a.mp4", "marks": [1, 2], "padding": 0.5, "shape": "square",
    "background": {"kind": "mesh", "colors": ["#102030"], "angle": 90, "unknown": true,
                   "blobs": [{"x": 0.2, "y": 0.3, "rx": 0.4, "ry": 0.5, "color": "ff0000"}]},
    "clips": [{"start": 0, "end": 2, "speed": 2}],
    "zooms": [{"start": 1, "end": 2, "level": 2, "x": 10, "y": 20, "follow": false}],
    "captions": {"lines": [{"start": 0, "end": 1, "words": [{"text": "hi", "start": 0.1}]}], "look": "pill"},
    "areas": [{"kind": "sparkle", "x": 1, "y": 2, "width": -100, "height": 4}],
    "texts": [{"text": "Title", "kind": "title", "size": 2}],
    "keys": {}, "pointer": {"smooth": false}, "fps": 60, "format": "mp4", "size": 720
  })");
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_EQ(plan->padding, 0.5);  // held to its range where it is used, never while reading
  EXPECT_EQ(plan->shape, "square");
  ASSERT_TRUE(plan->background);
  EXPECT_EQ(plan->background->blobs->at(0).color, "ff0000");
  EXPECT_EQ(plan->clips->at(0).speed, 2.0);  // an integer literal reads as a number
  EXPECT_EQ(plan->zooms->at(0).follow, false);
  EXPECT_EQ(plan->captions->lines.at(0).words.at(0).text, "hi");
  EXPECT_EQ(plan->areas->at(0).kind, "sparkle");  // dropped by the scene, not by the reader
  EXPECT_EQ(plan->texts->at(0).kind, "title");
  EXPECT_TRUE(plan->keys);
  EXPECT_EQ(plan->pointer->smooth, false);
  EXPECT_EQ(plan->fps, 60.0);
  EXPECT_EQ(plan->size, 720.0);
}

TEST(RenderPlan, EmptyCaptionLinesAreAccepted) {
  auto plan = read_render_plan(R"({"input": "a.mp4", "captions": {"lines": []}})");
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->captions->lines.empty());
}

TEST(RenderPlan, WritesBackWhatItReadsInTableOrderWithoutNulls) {
  const char* text =
      R"({"input":"a.mp4","output":"out.mp4","background":{"kind":"color","colors":["#000000"]},)"
      R"("padding":0.1,"clips":[{"start":0.0,"end":2.5,"speed":1.5}],"sound":{"mute":true},"fps":60.0})";
  auto plan = read_render_plan(text);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(write_render_plan(*plan), text);
  auto again = read_render_plan(write_render_plan(*plan));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *plan);
}

}  // namespace
}  // namespace pravik::render
