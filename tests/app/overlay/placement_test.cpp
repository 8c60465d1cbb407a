// Where the pill stands: its sizes, the anchor and pill side files, the drag threshold, the
// placement over monitors, the right-side bar's drag, and the pill menu's entries and steps.
#include "app/overlay/placement.h"

#include <gtest/gtest.h>

#include "app/overlay/pill_menu.h"

using namespace pravik::overlay;
using pravik::settings::OverlayPosition;

namespace {

TEST(PillSize, ByStateBarAndMarker) {
  struct Case {
    const char* state;
    bool bar, marker;
    Size want;
  } cases[] = {
      {"recording", false, false, {320, 86}},   {"recording", false, true, {394, 86}},
      {"streaming", false, true, {442, 166}},   {"streaming", true, false, {86, 248}},
      {"transcribing", false, true, {320, 86}}, {"processing", true, false, {86, 248}},
  };
  for (const auto& c : cases) EXPECT_EQ(pill_size_for_state(c.state, c.bar, c.marker), c.want) << c.state;
}

TEST(AnchorFile, ReadsObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<Anchor> want;
  } cases[] = {
      {R"({"center_x":640.5,"edge_y":1000,"edge":"bottom"})", Anchor{640.5, 1000, OverlayPosition::bottom}},
      {R"({"edge":"top","edge_y":46,"center_x":300,"extra":1})", Anchor{300, 46, OverlayPosition::top}},
      {R"({"center_x":1,"edge_y":2,"edge":"none"})", Anchor{1, 2, OverlayPosition::bottom}},
      {R"([10, 20, "top"])", Anchor{10, 20, OverlayPosition::top}},
      {R"({"center_x":"640","edge_y":1000,"edge":"bottom"})", std::nullopt},
      {R"({"center_x":640,"edge_y":1000,"edge":"left"})", std::nullopt},
      {R"({"center_x":640,"edge":"bottom"})", std::nullopt},
      {R"({"center_x":640,"center_x":641,"edge_y":1000,"edge":"bottom"})", std::nullopt},
      {R"([10, 20])", std::nullopt},
      {"", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_anchor(c.text), c.want) << c.text;
  const Anchor a{12.25, 800, OverlayPosition::top};
  EXPECT_EQ(anchor_text(a), R"({"center_x":12.25,"edge_y":800.0,"edge":"top"})");
  EXPECT_EQ(parse_anchor(anchor_text(a)), a);
}

TEST(PillSideFile, ReadsTheFlagAndTheShare) {
  struct Case {
    const char* text;
    std::optional<PillSide> want;
  } cases[] = {
      {R"({"right":true,"share":0.25})", PillSide{true, 0.25}},
      {R"({"right":true})", PillSide{true, std::nullopt}},
      {R"({"right":false,"share":null,"x":1})", PillSide{false, std::nullopt}},
      {R"([true, 0.5])", PillSide{true, 0.5}},
      {R"({"share":0.5})", std::nullopt},
      {R"({"right":"yes"})", std::nullopt},
      {R"({"right":true,"share":"half"})", std::nullopt},
      {R"({"right":true,"right":false})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pill_side(c.text), c.want) << c.text;
  EXPECT_EQ(pill_side_text({true, std::nullopt}), R"({"right":true,"share":null})");
}

TEST(Drag, UnderThreePointsIsNoDrag) {
  const Rect moved{102, 902.9, 320, 86};
  EXPECT_EQ(dragged_anchor({100, 900}, moved, OverlayPosition::bottom), std::nullopt);
  auto a = dragged_anchor({100, 900}, {103, 900, 320, 86}, OverlayPosition::bottom);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Anchor{263, 962, OverlayPosition::bottom}));
  auto t = dragged_anchor({100, 0}, {100, 30, 320, 86}, OverlayPosition::top);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Anchor{260, 54, OverlayPosition::top}));
}

const Monitor kLeft{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true};
const Monitor kRight{{1920, 0, 1280, 1024}, {1920, 30, 1280, 994}, false};

TEST(Placement, DefaultsAnchorsAndTheRightBar) {
  struct Case {
    const char* name;
    PlacementInput in;
    std::optional<Point> want;
  };
  const Case cases[] = {
      {"bottom default on the primary",
       {{320, 86}, false, {}, {}, OverlayPosition::bottom, {kLeft}, std::nullopt},
       Point{800, 1003}},
      {"top default",
       {{320, 86}, false, {}, {}, OverlayPosition::top, {kLeft}, std::nullopt},
       Point{800, 22}},
      {"the pointer's monitor",
       {{320, 86}, false, {}, {}, OverlayPosition::bottom, {kLeft, kRight}, Point{2000, 500}},
       Point{2400, 947}},
      {"a bottom anchor",
       {{320, 86},
        false,
        {},
        Anchor{500, 700, OverlayPosition::bottom},
        OverlayPosition::bottom,
        {kLeft},
        {}},
       Point{340, 638}},
      {"an anchor of the other edge is ignored",
       {{320, 86}, false, {}, Anchor{500, 700, OverlayPosition::bottom}, OverlayPosition::top, {kLeft}, {}},
       Point{800, 22}},
      {"an anchor on no monitor gives way to the default",
       {{320, 86},
        false,
        {},
        Anchor{5000, 700, OverlayPosition::bottom},
        OverlayPosition::bottom,
        {kLeft},
        {}},
       Point{800, 1003}},
      {"an anchor past the right edge is pulled back",
       {{320, 86},
        false,
        {},
        Anchor{1910, 700, OverlayPosition::bottom},
        OverlayPosition::bottom,
        {kLeft},
        {}},
       Point{1600, 638}},
      {"the right bar in the middle",
       {{86, 248}, true, {}, {}, OverlayPosition::bottom, {kLeft}, Point{10, 10}},
       Point{1846, 416}},
      {"the right bar at share 0",
       {{86, 248}, true, 0.0, {}, OverlayPosition::bottom, {kLeft}, Point{10, 10}},
       Point{1846, -16}},
      {"the right bar on the pointer's monitor",
       {{86, 248}, true, 1.0, {}, OverlayPosition::bottom, {kLeft, kRight}, Point{2000, 500}},
       Point{3126, 792}},
      {"no monitor", {{320, 86}, false, {}, {}, OverlayPosition::bottom, {}, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_overlay_position(c.in), c.want) << c.name;
}

TEST(RightBar, DragFollowsThePointerWithinTheMargins) {
  const Rect area{0, 0, 1920, 1080};
  EXPECT_EQ(bar_drag_y(600, 500, 416, 248, area), 516);
  EXPECT_EQ(bar_drag_y(-4000, 500, 416, 248, area), 108 - 124);  // centre 108 below the top
  EXPECT_EQ(bar_drag_y(9000, 500, 416, 248, area), 1080 - 108 - 124);
  EXPECT_DOUBLE_EQ(bar_share(108, area), 0.1);
  EXPECT_DOUBLE_EQ(bar_share(-5, area), 0);
  EXPECT_DOUBLE_EQ(bar_share(5000, area), 1);
}

TEST(PillMenu, IdsParseAndOthersAreIgnored) {
  using K = PillChoice::Kind;
  EXPECT_EQ(parse_pill_menu_id("pill_menu:reset"), (PillChoice{K::reset}));
  EXPECT_EQ(parse_pill_menu_id("pill_menu:engine:minutes"), (PillChoice{K::engine, Engine::minutes}));
  EXPECT_EQ(parse_pill_menu_id("pill_menu:place:right"), (PillChoice{K::place, Engine::mac, Place::right}));
  for (const char* other : {"pill_menu:note", "tray:quit", "pill_menu:place:left", "pill_menu:"})
    EXPECT_EQ(parse_pill_menu_id(other), std::nullopt) << other;
}

TEST(PillMenu, ChoicesBecomeSteps) {
  using K = PillChoice::Kind;
  using S = PillStep::Kind;
  PillMenuState bar{false, false, true, true, Engine::mac, Place::right};
  auto steps = steps_for_choice({K::place, Engine::mac, Place::bottom}, bar);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], (PillStep{S::right_side, Engine::mac, false}));
  EXPECT_EQ(steps[1], (PillStep{S::position, Engine::mac, false, "bottom"}));
  EXPECT_EQ(steps[2].kind, S::relayout);

  // The right flag set but the style live: shown at the bottom, Top clears the flag first.
  PillMenuState live{false, false, true, false, Engine::mac, Place::bottom};
  steps = steps_for_choice({K::place, Engine::mac, Place::top}, live);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].kind, S::right_side);

  EXPECT_TRUE(steps_for_choice({K::engine, Engine::mac}, live).empty());
  EXPECT_TRUE(steps_for_choice({K::place, Engine::mac, Place::bottom}, live).empty());
  steps = steps_for_choice({K::hide}, live);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (PillStep{S::style, Engine::mac, false, "none"}));
  EXPECT_EQ(steps[1].kind, S::hide_pill);
  EXPECT_EQ(pill_step_debug(steps[0]), "Style(\"none\")");
  EXPECT_EQ(pill_choice_debug({K::engine, Engine::deepgram}), "Engine(Deepgram)");
}

TEST(PillMenu, EntriesShowTheCurrentChoices) {
  PillMenuState st{false, false, false, false, Engine::mac, Place::top};
  auto entries = pill_menu_entries(st);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_FALSE(entries[0].enabled);          // no custom place: Reset is disabled
  ASSERT_EQ(entries[3].entries.size(), 2u);  // the minimal style off: two places
  EXPECT_EQ(entries[3].entries[1].checked, true);
  EXPECT_FALSE(entries[2].entries[1].enabled);  // no saved key
  EXPECT_EQ(entries[6].id, "pill_menu:note");
  st.minimal_style = true;
  st.custom_place = true;
  entries = pill_menu_entries(st);
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[3].entries.size(), 3u);
}

}  // namespace
