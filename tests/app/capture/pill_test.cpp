// The arithmetic of the pill and the large view, by tables: the large view's frame on a screen, the
// pill's size for each bar and the edge it keeps, the side a label goes on, the story's hover zone,
// and when and how loud the capture sounds play. Then the large view's commands without a window.
#include <gtest/gtest.h>

#include "app/capture/large.h"
#include "app/capture/pill_bar.h"
#include "app/capture/sounds.h"
#include "app/capture/story.h"
#include "shell/core/main_thread.h"

namespace pravik::capture {
namespace {

using settings::OverlayPosition;

TEST(LargeViewFrame, FitsThePictureInTheScreensVisibleArea) {
  struct Case {
    const char* name;
    std::optional<std::pair<uint32_t, uint32_t>> pixels;
    double scale;
    PointRect visible;
    WindowFrame frame;
  } cases[] = {
      // maxW 1036.8, maxH 665, k 0.70889: content 1020.8 x 638, inner 1036.8 x 654.
      {"a Retina screen shot",
       std::pair<uint32_t, uint32_t>{2880, 1800},
       2,
       {0, 25, 1440, 875},
       {154, 88, 1133, 750}},
      // 100 x 50 points is not enlarged: the inner size stays at its least, 360 x 240.
      {"a small picture",
       std::pair<uint32_t, uint32_t>{200, 100},
       2,
       {0, 25, 1440, 875},
       {492, 295, 456, 336}},
      {"no readable header", std::nullopt, 2, {0, 25, 1440, 875}, {154, 82, 1133, 761}},
      {"a second screen",
       std::pair<uint32_t, uint32_t>{1920, 1080},
       1,
       {1920, 0, 1920, 1080},
       {2141, 100, 1478, 881}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(large_view_frame(c.pixels, c.scale, c.visible), c.frame);
  }
}

TEST(PillBarSize, EachBarHasItsSizeBesideTheEdgeThatStays) {
  const PillSize pill{320, 86}, docked{86, 320};
  struct Case {
    const char* name;
    BarRequest request;
    bool right;
    PillSize base, want;
  } cases[] = {
      {"back to the pill alone", {BarKind::none}, false, pill, pill},
      {"previews", {BarKind::previews}, false, pill, {496, 198}},
      {"previews, docked", {BarKind::previews}, true, docked, {216, 360}},
      {"the card", {BarKind::card}, false, pill, {460, 272}},
      {"the card, docked", {BarKind::card}, true, docked, docked},
      {"an empty list", {BarKind::list, false, 0}, false, pill, {320, 174}},
      {"a list of 3", {BarKind::list, false, 3}, false, pill, {320, 262}},
      {"a list of 7 is as tall as 5", {BarKind::list, false, 7}, false, pill, {320, 350}},
      {"a list, docked", {BarKind::list, false, 2}, true, docked, {354, 320}},
      {"a label above", {BarKind::label, false}, false, pill, {320, 104}},
      {"a label below", {BarKind::label, true}, false, pill, {320, 112}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pill_bar_size(c.request, c.right, c.base), c.want);
  }
  // The card of a bottom pill grows upward about its centre: 460 x 272, bottom edge and centre kept.
  const PillFrame before{800, 900, 320, 86};
  const PillFrame card = anchored_frame(PillAnchor::bottom, before, {460, 272});
  EXPECT_EQ(card, (PillFrame{730, 714, 460, 272}));
  EXPECT_EQ(card.y + card.height, before.y + before.height);
  EXPECT_EQ(card.x + card.width / 2, before.x + before.width / 2);
  EXPECT_EQ(anchored_frame(PillAnchor::top, before, {496, 198}), (PillFrame{712, 900, 496, 198}));
  EXPECT_EQ(anchored_frame(PillAnchor::right, {1800, 400, 86, 320}, {216, 361}),
            (PillFrame{1670, 379, 216, 361}));
}

TEST(PillLabelSide, FollowsThePillAndTheRoomAroundIt) {
  // A screen 1080 points tall whose visible area starts 30 points down.
  auto input = [](OverlayPosition pos, double y, double h) {
    LabelSideInput in;
    in.position = pos;
    in.window_y = y;
    in.window_height = h;
    in.screen_bottom = 1080;
    in.visible_top = 30;
    return in;
  };
  struct Case {
    const char* name;
    LabelSideInput in;
    std::optional<LabelSide> want;
  } cases[] = {
      {"a top pill with room below", input(OverlayPosition::top, 30, 86), LabelSide::below},
      // The body ends at 1042: 38 points below it, fewer than a label needs; room above.
      {"a top pill too low for a label below", input(OverlayPosition::top, 980, 86), LabelSide::above},
      {"the same pill with a bar open", input(OverlayPosition::top, 980, 120), LabelSide::below},
      {"a bottom pill with room above", input(OverlayPosition::bottom, 960, 86), LabelSide::above},
      {"a bottom pill near the top", input(OverlayPosition::bottom, 20, 86), LabelSide::below},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_label_side(c.in), c.want);
  }
  LabelSideInput cramped = input(OverlayPosition::bottom, 0, 86);
  cramped.screen_bottom = 100;  // no room either way keeps the usual side
  EXPECT_EQ(decide_label_side(cramped), LabelSide::above);
  LabelSideInput docked = input(OverlayPosition::bottom, 500, 86);
  docked.right_docked = true;
  EXPECT_EQ(decide_label_side(docked), std::nullopt);
  LabelSideInput shown = input(OverlayPosition::bottom, 500, 86);
  shown.shown = BarRequest{BarKind::label, true, 0};
  EXPECT_EQ(decide_label_side(shown), LabelSide::below);
  shown.shown = BarRequest{BarKind::card, false, 0};
  EXPECT_EQ(decide_label_side(shown), std::nullopt);
  LabelSideInput gone;
  gone.pill_exists = false;
  EXPECT_EQ(decide_label_side(gone), std::nullopt);
  LabelSideInput no_screen = input(OverlayPosition::top, 980, 86);
  no_screen.screen_bottom.reset();
  EXPECT_EQ(decide_label_side(no_screen), LabelSide::below);
}

TEST(StoryHoverZone, TheWindowOnItsWayFromThePreviewsToTheListStillShowsThePreviews) {
  const BarSize previews{BarKind::previews, 496, 198}, list{BarKind::list, 394, 218};
  const BarSize card{BarKind::card, 460, 272}, gone{BarKind::forgotten, 394, 86};
  struct Case {
    const char* name;
    BarSize asked;
    std::optional<BarSize> from;
    double ww, wh;
    std::optional<BarKind> shown;
  } cases[] = {
      {"at the size asked", list, previews, 394, 218, BarKind::list},
      {"within a point of it", list, previews, 394.6, 217.2, BarKind::list},
      {"still at the previews' size", list, previews, 496, 198, BarKind::previews},
      {"back from the list", previews, list, 394, 218, BarKind::list},
      {"neither size: resized by someone else", list, previews, 420, 150, std::nullopt},
      {"no bar before", previews, std::nullopt, 394, 86, std::nullopt},
      {"the bar given up", gone, previews, 496, 198, std::nullopt},
      {"the card", card, std::nullopt, 460, 272, BarKind::card},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bar_at_size(c.asked, c.from, c.ww, c.wh), c.shown);
  }
}

TEST(StoryHoverZone, IsTheZoneOrTheWholePillWhileAListShows) {
  const HoverZone zone{10, 20, 30, 40};
  const double wx = 100, wy = 200;
  struct Case {
    const char* name;
    double px, py;
    bool in_window;
    std::optional<BarKind> shown;
    std::optional<HoverZone> zone;
    bool inside;
  } cases[] = {
      {"in the zone", 115, 225, true, std::nullopt, zone, true},
      {"at its far edge", 140, 260, true, std::nullopt, zone, false},
      {"beside it in the pill", 170, 225, true, std::nullopt, zone, false},
      {"no zone", 115, 225, true, std::nullopt, std::nullopt, false},
      {"the list: anywhere in the pill", 170, 225, true, BarKind::list, zone, true},
      {"the previews: leaving the pill leaves the zone", 90, 225, false, BarKind::previews, zone, false},
      {"the card does not widen the zone", 170, 225, true, BarKind::card, zone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pointer_in_story_zone(c.px, c.py, wx, wy, c.in_window, c.shown, c.zone), c.inside);
  }
  set_story_hover_zone({10, 20, 30, 40});
  ASSERT_TRUE(story_hover_zone());
  EXPECT_EQ(story_hover_zone()->width, 30.0);
  clear_story_hover_zone();
  EXPECT_FALSE(story_hover_zone());
}

TEST(EventSounds, PlayOnlyWhenNothingRecordsAtTheFeedbackVolume) {
  settings::AppSettings s;
  s.audio_feedback = true;
  struct Case {
    const char* name;
    float volume;
    std::optional<std::string> device;
    bool dictating, screen;
    bool plays;
    float want_volume;
    std::optional<std::string> want_device;
  } cases[] = {
      {"plain", 0.5f, std::nullopt, false, false, true, 0.5f, std::nullopt},
      {"too loud", 1.7f, std::nullopt, false, false, true, 1.0f, std::nullopt},
      {"below zero", -0.2f, std::nullopt, false, false, true, 0.0f, std::nullopt},
      {"\"Default\" in any case", 1, std::string("DeFault"), false, false, true, 1.0f, std::nullopt},
      {"a chosen device", 1, std::string("USB Speakers"), false, false, true, 1.0f,
       std::string("USB Speakers")},
      {"while a dictation records", 1, std::nullopt, true, false, false, 0, std::nullopt},
      {"while the screen records", 1, std::nullopt, false, true, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.audio_feedback_volume = c.volume;
    s.selected_output_device = c.device;
    auto plan = plan_event_sound(s, c.dictating, c.screen);
    ASSERT_EQ(plan.has_value(), c.plays);
    if (!plan) continue;
    EXPECT_EQ(plan->volume, c.want_volume);
    EXPECT_EQ(plan->device, c.want_device);
  }
  s.audio_feedback = false;
  s.selected_output_device.reset();
  EXPECT_FALSE(plan_event_sound(s, false, false));
  EXPECT_EQ(sound_resource_name(EventSound::recording_started), "resources/sounds/recording-started.wav");
  EXPECT_EQ(event_sound_from_name("copied"), EventSound::copied);
  EXPECT_EQ(event_sound_from_name("Copied"), std::nullopt);
}

TEST(LargeView, AnswersFalseWhenItShowsNothingAndGivesEscapeBack) {
  shell::mark_main_thread();
  std::atomic<int> claims{0}, releases{0};
  std::atomic<bool> recording{true};
  LargeViewHooks h;
  h.dictation_recording = [&] { return recording.load(); };
  h.data_dir = [] { return std::optional<std::filesystem::path>("/nonexistent-data"); };
  h.claim_escape = [&] { ++claims; };
  h.release_escape = [&] { ++releases; };
  set_large_view_hooks(h);
  EXPECT_EQ(story_large_ready(), std::nullopt);
  (void)take_story_session();
  (void)next_dictation_session();
  (void)with_story_session([](StorySession& s) { s.shots.push_back({3, 100}); });
  auto settle = [&](int want_claims, int want_releases) {
    for (int i = 0; i < 500 && (claims.load() < want_claims || releases.load() < want_releases); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(claims.load(), want_claims);
    EXPECT_EQ(releases.load(), want_releases);
  };
  // Shot 4 is not in the story: nothing is claimed.
  EXPECT_FALSE(story_show_large(4u));
  EXPECT_FALSE(large_view_open().load());
  // Shot 3 is, but this run has no window to show it in: false, and Escape goes back at once.
  EXPECT_FALSE(story_show_large(3u));
  EXPECT_FALSE(large_view_open().load());
  settle(1, 1);
  for (int i = 0; i < 300 && shown_large_shot(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown_large_shot(), std::nullopt);
  // Null only closes (nothing is open: nothing more is given back).
  EXPECT_FALSE(story_show_large(std::nullopt));
  settle(1, 1);
  // A dictation that no longer records shows nothing.
  recording = false;
  EXPECT_FALSE(story_show_large(3u));
  settle(1, 1);
  (void)take_story_session();
  set_large_view_hooks({});
}

}  // namespace
}  // namespace pravik::capture
