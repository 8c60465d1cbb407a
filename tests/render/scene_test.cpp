// Building scenes (timed items on the output time line, dropped items, pointer shapes) and the
// canvas geometry and layers of a render size.
#include "render/scene.h"

#include <gtest/gtest.h>

#include "render/canvas.h"

namespace pravik::render {
namespace {

RenderPlan plan_with(std::vector<ClipPlan> clips = {}) {
  RenderPlan p;
  p.input = "rec.mp4";
  if (!clips.empty()) p.clips = clips;
  return p;
}

TEST(Scene, EventsAreMovedToTheOutputTimeLine) {
  EventsFile events;
  events.clicks = std::vector<Row>{{1, 10, 20}, {6, 1, 1}, {12, 5, 5}, {3, 1}};
  events.keys = std::vector<KeyNote>{{12, "end"}, {6, "cut"}, {1, "a"}, {1, "b"}};
  auto p = plan_with({{0, 5, {}}, {8, 12, {}}});
  auto without_keys = build_scene(p, events, false, 100, 100, 20, 0);
  EXPECT_TRUE(without_keys->shortcuts.empty());
  p.keys = KeysPlan{};
  auto s = build_scene(p, events, false, 100, 100, 20, 0);
  ASSERT_EQ(s->clicks.size(), 2u);
  EXPECT_EQ(s->clicks[0], (Row{1, 10, 20}));
  EXPECT_EQ(s->clicks[1], (Row{9, 5, 5}));  // exactly at the end of the last piece: the output's end
  ASSERT_EQ(s->shortcuts.size(), 3u);
  EXPECT_EQ(s->shortcuts[0].label, "a");
  EXPECT_EQ(s->shortcuts[1].label, "b");
  EXPECT_EQ(s->shortcuts[2].t, 9.0);

  auto bare = build_scene(p, std::nullopt, true, 100, 100, 20, 0);
  EXPECT_TRUE(bare->clicks.empty());
  EXPECT_FALSE(bare->pointer);
  EXPECT_EQ(bare->pointer_size, 1.0);
}

TEST(Scene, AreasAndTextsAreTrimmedAndTimed) {
  auto p = plan_with();
  p.areas = std::vector<AreaPlan>{
      {"blur", 3.0, 4.0, 10, 10, 20, 20, {}, {}},     {"spotlight", 3.0, 4.0, 10, 10, 20, 20, 100.0, -1.0},
      {"sparkle", {}, {}, 0, 0, 10, 10, {}, {}},      {"blur", {}, {}, 50, 50, -100, 10, 1.0, {}},
      {"pixelate", {}, {}, 500, 500, 10, 10, {}, {}}, {"blur", 5.0, 4.0, 0, 0, 10, 10, {}, {}},
  };
  p.texts = std::vector<TextPlan>{{"title", "  ", {}, {}, {}, {}, {}, {}},
                                  {{}, "late", {}, 5.0, 4.0, {}, {}, {}},
                                  {"title", "Hello", {}, {}, {}, {}, {}, {}}};
  auto s = build_scene(p, std::nullopt, false, 100, 100, 10, 0);
  ASSERT_EQ(s->areas.size(), 3u);
  EXPECT_NEAR(s->areas[0].ranges.at(0).first, 2.95, 1e-12);
  EXPECT_NEAR(s->areas[0].ranges.at(0).second, 4.05, 1e-12);
  EXPECT_EQ(s->areas[1].ranges.at(0), (TimeRange{3, 4}));
  EXPECT_EQ(s->areas[1].amount, 40);
  EXPECT_EQ(s->areas[1].darkness, 0);
  EXPECT_EQ(s->areas[2].box, (Rect{0, 50, 50, 10}));  // a negative width is flipped, then trimmed
  EXPECT_EQ(s->areas[2].amount, 2);
  ASSERT_EQ(s->texts.size(), 1u);
  EXPECT_EQ(s->texts[0].index, 2);  // dropped texts still count
  EXPECT_TRUE(s->texts[0].is_title);
}

TEST(Scene, CaptionsKeepWordsPlayedWithSound) {
  auto p = plan_with({{0, 4, {}}, {4, 6, 3.0}, {6, 10, {}}});
  p.captions = CaptionsPlan{};
  p.captions->lines = {
      {0.0, 1.0, {{"one", 0.5}}},
      {1.2, 1.4, {{"two", 1.2}, {"", 1.3}}},
      {4.0, 5.0, {{"fast", 4.5}}},
      {7.0, 7.01, {{"last", 7.0}}},
  };
  auto s = build_scene(p, std::nullopt, false, 100, 100, 10, 0);
  ASSERT_EQ(s->captions.size(), 3u);
  EXPECT_DOUBLE_EQ(s->captions[0].end, 1.0);  // 0.5 + tail 0.5
  EXPECT_DOUBLE_EQ(s->captions[1].start, 1.2);
  ASSERT_EQ(s->captions[1].words.size(), 1u);
  EXPECT_DOUBLE_EQ(s->captions[1].end, 1.2 + 0.3);  // tail at least 0.3
  EXPECT_NEAR(s->captions[2].start, 4 + 2.0 / 3 + 1, 1e-12);
}

TEST(Scene, ShortPointerShapesTakeTheDominantShape) {
  auto tl = make_timeline(std::nullopt, 10, 0);
  auto settled = settle_shapes({{0, 0}, {2.0, 1}, {2.5, 0}, {3, 7}, {4}}, tl, 2);
  EXPECT_EQ(settled, (std::vector<std::pair<double, int>>{{0, 0}}));
  auto kept = settle_shapes({{0, 0}, {2.0, 1}}, tl, 2);
  EXPECT_EQ(kept, (std::vector<std::pair<double, int>>{{0, 0}, {2.0, 1}}));
}

TEST(Scene, BackdropKindsDecideTheFrame) {
  struct {
    std::optional<std::string> kind;
    bool frame, glass;
  } cases[] = {
      {std::nullopt, false, false}, {"none", false, false}, {"glass", true, true}, {"mesh", true, false}};
  for (const auto& c : cases) {
    auto p = plan_with();
    if (c.kind) p.background = BackgroundPlan{*c.kind, {}, {}, {}, {}};
    auto s = build_scene(p, std::nullopt, false, 100, 100, 1, 0);
    EXPECT_EQ(s->has_frame, c.frame) << c.kind.value_or("-");
    EXPECT_EQ(s->glass, c.glass) << c.kind.value_or("-");
  }
}

TEST(Canvas, ShapesAndRenderSizes) {
  struct {
    double w, h;
    std::optional<std::string> shape;
    double cw, ch;
  } shapes[] = {{2880, 1800, "wide", 3200, 1800},   {2880, 1800, "vertical", 2880, 5120},
                {2880, 1800, "square", 2880, 2880}, {2880, 1800, std::nullopt, 2880, 1800},
                {1001, 700, "square", 1001, 1002},  {2880, 1800, "oval", 2880, 1800}};
  for (const auto& c : shapes) {
    auto p = plan_with();
    p.shape = c.shape;
    auto s = build_scene(p, std::nullopt, false, c.w, c.h, 1, 0);
    EXPECT_EQ(canvas_size(*s), (std::pair<double, double>{c.cw, c.ch})) << c.shape.value_or("-");
  }
  struct {
    double w, h;
    std::optional<double> size;
    double ow, oh;
  } sizes[] = {{3200, 1800, std::nullopt, 1600, 900},
               {3200, 1800, 720.0, 1280, 720},
               {1200, 800, std::nullopt, 1200, 800}};
  for (const auto& c : sizes) {
    auto p = plan_with();
    p.size = c.size;
    auto s = build_scene(p, std::nullopt, false, c.w, c.h, 1, 0);
    EXPECT_EQ(output_size(*s, 1600.0, 1200.0), (std::pair<double, double>{c.ow, c.oh}));
  }
}

TEST(Canvas, LayersPlaceTheCardWithPaddingCornersAndShadow) {
  auto p = plan_with();
  p.background = BackgroundPlan{"color", std::vector<std::string>{"#ffffff"}, {}, {}, {}};
  p.corner_radius = 24;
  auto s = build_scene(p, std::nullopt, false, 2880, 1800, 1, 0);
  auto layers = layers_for(*s, 1600, 900);
  const auto& g = layers->geometry;
  EXPECT_NEAR(g.card_w, 1267.2, 1e-9);
  EXPECT_NEAR(g.card_h, 792, 1e-9);
  EXPECT_NEAR(g.card_x, (1600 - 1267.2) / 2, 1e-9);
  EXPECT_NEAR(layers->unit, 1600.0 / 2880, 1e-12);
  EXPECT_NEAR(layers->corner_radius, 24 * 1600.0 / 2880, 1e-9);
  EXPECT_TRUE(layers->shadow);
  EXPECT_FALSE(layers->ripple);
  EXPECT_EQ(layers_for(*s, 1600.7, 900.2), layers);  // one entry per whole size

  p.padding = 0.5;
  p.shadow = 0;
  auto held = build_scene(p, std::nullopt, false, 1000, 1000, 1, 0);
  auto l2 = make_layers(*held, 1000, 1000);
  EXPECT_NEAR(l2->geometry.card_w, 600, 1e-9);  // padding held to 0.2
  EXPECT_FALSE(l2->shadow);
}

TEST(Canvas, ColourTexts) {
  struct {
    const char* text;
    Colour colour;
  } cases[] = {{"#FF8000", {1, 128 / 255.0, 0}}, {"  ff8000 ", {1, 128 / 255.0, 0}},
               {"fff", {0.08, 0.08, 0.1}},       {"#ff800080", {0.08, 0.08, 0.1}},
               {"zzzzzz", {0.08, 0.08, 0.1}},    {"12zzzz", {0, 0, 0x12 / 255.0}}};
  for (const auto& c : cases) EXPECT_EQ(backdrop_color(c.text), c.colour) << c.text;
}

}  // namespace
}  // namespace pravik::render
