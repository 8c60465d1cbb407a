// The camera bubble's geometry: sizes by shape and setting, growing about the nearest corner, the
// control bar's side, the slider's scale, the bar's words, and where the bubble goes over a target.
#include "app/recording/bubble_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pravik::recording {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BubbleLayout, SizesFollowTheShapeAndTheLimits) {
  struct Case {
    std::optional<double> width;
    const char* size;
    const char* shape;
    double w, h;
  } cases[] = {
      {100.0, "medium", "circle", 120, 120},
      {500.0, "medium", "circle", 360, 360},
      {std::nullopt, "large", "portrait", 280, 373},
      {std::nullopt, "small", "rounded", 140, 140},
      {std::nullopt, "medium", "circle", 200, 200},
      {std::nullopt, "huge", "circle", 200, 200},
      {kNaN, "small", "circle", 200, 200},
      {360.0, "small", "portrait", 360, 480},
      {150.0, "small", "oval", 150, 150},
      {121.0, "small", "portrait", 121, 161},
  };
  for (const auto& c : cases) {
    auto [w, h] = camera_bubble_size(c.width, c.size, c.shape);
    EXPECT_EQ(w, c.w) << c.size << " " << c.shape;
    EXPECT_EQ(h, c.h) << c.size << " " << c.shape;
  }
}

TEST(BubbleLayout, CornerRadiusAndShapeIndexes) {
  EXPECT_EQ(corner_radius(200, 0), 100);
  EXPECT_EQ(corner_radius(200, 1), 40);
  EXPECT_EQ(corner_radius(360, 2), 72);
  EXPECT_EQ(clamp_shape(7), 2);
  EXPECT_EQ(clamp_shape(-1), 0);
  EXPECT_EQ(shape_index("rounded"), 1);
  EXPECT_EQ(shape_index("portrait"), 2);
  EXPECT_EQ(shape_index("circle"), 0);
  EXPECT_EQ(shape_index("Portrait"), 0);
  EXPECT_EQ(bubble_height(360, 7), 480);
  EXPECT_EQ(clamp_bubble_width(kNaN), 200);
  EXPECT_EQ(clamp_bubble_width(std::numeric_limits<double>::infinity()), 200);
  EXPECT_EQ(clamp_bubble_width(250, 300, 400), 300);
}

TEST(BubbleLayout, GrowingKeepsTheNearestCornerInsideTheScreen) {
  const Rect screen{0, 0, 1280, 1000};
  struct Case {
    Rect frame;
    double w, h;
    Rect expected;
  } cases[] = {
      // Lower right quarter: the right and bottom edges stay.
      {{1000, 700, 200, 200}, 300, 300, {900, 600, 300, 300}},
      // Upper left: the left and top edges stay.
      {{100, 50, 200, 200}, 300, 400, {100, 50, 300, 400}},
      // Upper right: right edge and top edge.
      {{1000, 50, 200, 200}, 120, 120, {1080, 50, 120, 120}},
      // Pushed back inside when the grown frame would leave the screen.
      {{1100, 900, 180, 100}, 360, 480, {920, 520, 360, 480}},
      {{-50, 10, 200, 200}, 200, 200, {0, 10, 200, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_keeping_corner(c.frame, screen, c.w, c.h), c.expected);
}

TEST(BubbleLayout, TheBarSitsBelowUnlessTheScreenEndsThere) {
  const Rect screen{0, 0, 1280, 1000};
  struct Case {
    Rect panel;
    Point expected;
  } cases[] = {
      {{500, 300, 200, 200}, {-13, 208}},    // centred, 8 below
      {{500, 913, 200, 40}, {-13, -46}},     // 953 + 46 > 996: above
      {{500, 900, 200, 45}, {-13, 53}},      // 945 + 46 = 991, still room below
      {{2, 300, 120, 120}, {0, 128}},        // near the left margin: the left edges line up
      {{1150, 300, 120, 120}, {-106, 128}},  // near the right margin: the right edges line up
      {{-40, 300, 300, 300}, {74, 308}},     // a wide bubble over the margin: its right edge is further right
  };
  for (const auto& c : cases)
    EXPECT_EQ(offset_for_bar(c.panel, 226, 38, screen), c.expected) << c.panel.x << "," << c.panel.y;
}

TEST(BubbleLayout, TheSliderMapsItsTrackOntoTheWidths) {
  EXPECT_EQ(slider_value_at(22, 112), 0);
  EXPECT_EQ(slider_value_at(88, 112), 1);
  EXPECT_EQ(slider_value_at(55, 112), 0.5);
  EXPECT_EQ(slider_value_at(-10, 112), 0);
  EXPECT_EQ(slider_value_at(500, 112), 1);
  EXPECT_EQ(width_for_slider(1), 360);
  EXPECT_EQ(width_for_slider(0), 120);
  EXPECT_EQ(width_for_slider(0.5), 240);
  EXPECT_EQ(width_for_slider(0.001), 120);
  EXPECT_DOUBLE_EQ(slider_value_for(200), 80.0 / 240);
}

TEST(BubbleLayout, TheBarTakesExactlyFiveWords) {
  auto five = split_bubble_labels("Form\nRound\nSquare\nTall\nSize");
  ASSERT_TRUE(five);
  EXPECT_EQ((*five)[0], "Form");
  EXPECT_EQ((*five)[3], "Tall");
  EXPECT_EQ((*five)[4], "Size");
  EXPECT_FALSE(split_bubble_labels("Form\nRound"));
  EXPECT_FALSE(split_bubble_labels("Form\nRound\nSquare\nTall\nSize\n"));  // six lines
  EXPECT_FALSE(split_bubble_labels(""));
  auto empty_lines = split_bubble_labels("\n\n\n\n");
  ASSERT_TRUE(empty_lines);
  EXPECT_EQ((*empty_lines)[2], "");
}

TEST(BubblePlacement, KeptSpotsFractionsAndTheBottomLeftCorner) {
  const Rect target{0, 0, 1000, 800};
  struct Case {
    const char* what;
    std::optional<Rect> shown, previous;
    std::optional<std::pair<double, double>> spot;
    Rect target;
    double bw, bh;
    std::optional<Point> expected;
  } cases[] = {
      {"centre inside: kept where the user left it",
       Rect{400, 300, 200, 200},
       Rect{0, 0, 1000, 800},
       {},
       target,
       200,
       200,
       std::nullopt},
      {"centre on the right edge counts as outside", Rect{900, 300, 200, 200}, std::nullopt,
       std::pair{0.5, 0.5}, target, 200, 200, Point{400, 300}},
      {"centre on the bottom edge counts as outside", Rect{100, 700, 200, 200}, std::nullopt, std::nullopt,
       target, 200, 200, Point{24, 576}},
      {"three quarters across a 1000-wide target to a 2000-wide one",
       Rect{650, 300, 200, 200},
       Rect{0, 0, 1000, 800},
       {},
       Rect{1000, 0, 2000, 800},
       200,
       200,
       Point{2400, 300}},
      {"a previous target of zero width falls back to the saved spot", Rect{5000, 300, 200, 200},
       Rect{0, 0, 0, 800}, std::pair{0.25, 0.5}, target, 200, 200, Point{150, 300}},
      {"nothing shown: the saved spot", std::nullopt, std::nullopt, std::pair{1.0, 1.0}, target, 200, 200,
       Point{800, 600}},
      {"nothing shown, no spot: bottom-left, 24 in", std::nullopt, std::nullopt, std::nullopt, target, 200,
       280, Point{24, 496}},
      {"a spot that is not a number goes bottom-left", std::nullopt, std::nullopt, std::pair{kNaN, 0.5},
       target, 200, 200, Point{24, 576}},
      {"a target smaller than the bubble", std::nullopt, std::nullopt, std::nullopt, Rect{10, 20, 100, 100},
       200, 200, Point{10, 20}},
      {"a spot near a corner is pulled inside", std::nullopt, std::nullopt, std::pair{0.0, 0.0},
       Rect{100, 100, 500, 500}, 200, 200, Point{100, 100}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_bubble_place(c.shown, c.previous, c.spot, c.target, c.bw, c.bh), c.expected) << c.what;
}

TEST(BubblePlacement, TheSpotIsTheCentreAsAShareOfTheArea) {
  auto right = spot_in_area({900, 100, 200, 200}, {0, 0, 1000, 800});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->first, 1);
  EXPECT_EQ(right->second, 0.25);
  auto outside = spot_in_area({-500, 900, 200, 200}, {0, 0, 1000, 800});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->first, 0);
  EXPECT_EQ(outside->second, 1);
  EXPECT_FALSE(spot_in_area({0, 0, 10, 10}, {0, 0, 0, 800}));
}

}  // namespace
}  // namespace pravik::recording
