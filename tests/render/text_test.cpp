// Text cards, captions and key labels: looks, colours, line breaking, fitting, timing and boxes.
#include "render/text.h"

#include <gtest/gtest.h>

namespace pravik::render {
namespace {

TEST(Text, LooksSizesAndColours) {
  EXPECT_EQ(text_look("dark"), 1);
  EXPECT_EQ(text_look("outline"), 2);
  EXPECT_EQ(text_look(std::nullopt), 0);
  EXPECT_EQ(caption_look("subtitle"), 3);
  EXPECT_EQ(caption_look("fancy"), 0);
  EXPECT_EQ(caption_position("top"), 0.1);
  EXPECT_EQ(caption_position("bottom"), 0.87);
  EXPECT_EQ(size_factor(9.0), 2.5);
  EXPECT_EQ(size_factor(std::nan("")), 1);
  struct {
    std::optional<std::string> text;
    Colour colour;
  } colours[] = {{" #00ff80 ", {0, 1, 128 / 255.0}},
                 {"00FF80", {0, 1, 128 / 255.0}},
                 {"#0f8", {1, 0.83, 0}},
                 {std::nullopt, {1, 0.83, 0}},
                 {"0x12ab", {1, 0.83, 0}}};
  for (const auto& c : colours) EXPECT_EQ(parse_color(c.text), c.colour) << c.text.value_or("-");
}

TEST(Text, LineBreaking) {
  std::vector<double> widths = {10, 10, 10, 10, 10, 10};
  EXPECT_EQ(greedy_lines(widths, 2, 40), (std::vector<LineRange>{{0, 3}, {3, 6}}));
  EXPECT_EQ(greedy_lines({50, 10}, 2, 40),
            (std::vector<LineRange>{{0, 1}, {1, 2}}));  // an over-long word gets its line
  EXPECT_TRUE(greedy_lines({}, 2, 40).empty());
  // Greedy gives 4 + 1 words; balanced gives the same two lines, evened out.
  std::vector<double> five = {10, 10, 10, 10, 10};
  EXPECT_EQ(greedy_lines(five, 0, 40), (std::vector<LineRange>{{0, 4}, {4, 5}}));
  EXPECT_EQ(balanced_lines(five, 0, 40), (std::vector<LineRange>{{0, 3}, {3, 5}}));
}

TEST(Text, CardsFitTheirLines) {
  auto four = text_card_picture("one\ntwo\nthree\nfour", 0, 40, 2000);
  ASSERT_TRUE(four);
  auto one = text_card_picture("one", 0, 40, 2000);
  ASSERT_TRUE(one);
  // Four paragraphs keep four lines at full size.
  EXPECT_GT(four->box.height, 3.5 * (one->box.height - 2 * 0.35 * 40));
  EXPECT_FALSE(text_card_picture("x", 0, 0.5, 100));
  EXPECT_FALSE(text_card_picture("x", 0, 20, 1));
  // A long single paragraph is shrunk until it fits the width.
  auto narrow = text_card_picture("a long sentence that will not fit on a narrow card at all", 1, 40, 200);
  ASSERT_TRUE(narrow);
  EXPECT_LE(narrow->box.width, 200);
  EXPECT_EQ(narrow->box.x, 0);  // the dark look has no outer margin
  EXPECT_GT(one->box.x, 0);
}

TEST(Text, CaptionLayoutAimsAtThreeLines) {
  CaptionsPlan plan;
  auto short_layout = layout_caption({"hello", "there"}, plan, 1920, 1080);
  EXPECT_EQ(short_layout.lines.size(), 1u);
  EXPECT_DOUBLE_EQ(short_layout.size, 42);
  plan.look = "subtitle";
  EXPECT_NEAR(layout_caption({"hi"}, plan, 1920, 1080).size, 32.76, 1e-9);
  std::vector<std::string> many(60, "word");
  plan.look.reset();
  auto lay = layout_caption(many, plan, 640, 360);
  EXPECT_LE(lay.lines.size(), 3u);
  EXPECT_LT(lay.size, 14.0);
}

TEST(Text, KeyLabelsShowTheLatestPress) {
  std::vector<KeyNote> notes = {{1.0, "A"}, {1.5, "B"}};
  EXPECT_FALSE(current_key_note(notes, 0.5));
  EXPECT_EQ(current_key_note(notes, 1.2)->label, "A");
  EXPECT_FALSE(current_key_note(notes, 1.5));  // the older label is gone at once; the new one fades in
  EXPECT_EQ(current_key_note(notes, 1.52)->label, "B");
  EXPECT_EQ(current_key_note(notes, 1.6)->opacity, 1.0);
  EXPECT_NEAR(current_key_note(notes, 1.54)->opacity, 0.5, 1e-9);
  EXPECT_FALSE(current_key_note(notes, 2.58));
}

TEST(Text, BoxesForThePage) {
  RenderPlan plan;
  plan.input = "rec.mp4";
  plan.texts = std::vector<TextPlan>{{"title", "Title", {}, {}, {}, 0.95, {}, {}},
                                     {{}, "  ", {}, {}, {}, {}, {}, {}},
                                     {{}, "Label", "dark", {}, {}, 0.0, 0.0, {}}};
  auto scene = build_scene(plan, std::nullopt, false, 1280, 720, 5, 0);
  auto boxes = text_boxes(1280, 720, *scene);
  ASSERT_EQ(boxes.size(), 3u);
  ASSERT_TRUE(boxes[0]);
  EXPECT_NEAR((*boxes[0])[0] + (*boxes[0])[2], 1.0,
              1e-9);  // pushed left until its right edge meets the canvas's
  EXPECT_FALSE(boxes[1]);
  ASSERT_TRUE(boxes[2]);
  EXPECT_EQ((*boxes[2])[0], 0);  // a label stays inside the recording, in video pixels
  EXPECT_EQ((*boxes[2])[1], 0);
}

TEST(Text, FontFamiliesAreLookedUp) {
  EXPECT_TRUE(caption_font_exists("DejaVu Sans"));
  EXPECT_TRUE(caption_font_exists("dejavu sans"));
  EXPECT_FALSE(caption_font_exists("No Such Family 42"));
  EXPECT_FALSE(caption_font_exists(""));
}

}  // namespace
}  // namespace pravik::render
