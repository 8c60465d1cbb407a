// Time maps, shown ranges, sound runs and volume ramps of the kept pieces.
#include "render/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pravik::render {
namespace {

using Pieces = std::vector<Timeline::Piece>;

std::vector<ClipPlan> clips(std::initializer_list<ClipPlan> list) {
  return list;
}

TEST(Timeline, BuildsPiecesFromClips) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<std::vector<ClipPlan>> clips;
    double duration, picture_starts;
    Pieces pieces;
    double length;
  } cases[] = {
      {"no clips keep everything from the picture's start", std::nullopt, 10, 0.5, {{0.5, 10, 1, 0}}, 9.5},
      {"an empty list is the same", clips({}), 10, 0.5, {{0.5, 10, 1, 0}}, 9.5},
      {"unusable clips are the same", clips({{nan, 3, {}}, {5, 5.0005, {}}}), 10, 0, {{0, 10, 1, 0}}, 10},
      {"speeds are held and defaulted",
       clips({{0, 1, 0.0}, {1, 9, 100.0}, {9, 10, nan}}),
       10,
       0,
       {{0, 1, 0.25, 0}, {1, 9, 8, 4}, {9, 10, 1, 5}},
       6},
      {"overlaps are cut and inner clips dropped",
       clips({{4, 8, {}}, {2, 5, {}}, {3, 4, {}}}),
       10,
       0,
       {{2, 5, 1, 0}, {5, 8, 1, 3}},
       6},
      {"clips are trimmed to the picture and the duration",
       clips({{-1, 3, 2.0}, {8, 20, {}}}),
       10,
       1,
       {{1, 3, 2, 0}, {8, 10, 1, 1}},
       3},
      {"a picture start past the end leaves one empty piece", std::nullopt, 2, 5, {{2, 2, 1, 0}}, 0},
  };
  for (const auto& c : cases) {
    auto t = make_timeline(c.clips, c.duration, c.picture_starts);
    EXPECT_EQ(t.pieces, c.pieces) << c.name;
    EXPECT_DOUBLE_EQ(t.duration, c.length) << c.name;
  }
}

TEST(Timeline, MapsBetweenRecordingAndOutputTime) {
  // 0-2 s at 1x, 3-5 s at 2x: output 3 s long.
  auto t = make_timeline(clips({{0, 2, {}}, {3, 5, 2.0}}), 5, 0);
  ASSERT_DOUBLE_EQ(t.duration, 3);
  struct {
    double in, out;
  } forward[] = {{0, 0}, {1, 1}, {2.5, 2}, {3, 2}, {4, 2.5}, {5, 3}, {7, 3}, {-1, 0}};
  for (auto c : forward) EXPECT_DOUBLE_EQ(output_time(t, c.in, t.duration), c.out) << c.in;
  struct {
    double out, in;
  } back[] = {{0, 0}, {1.5, 1.5}, {2, 3}, {2.5, 4}, {3, 5}, {9, 5}, {-1, 0}};
  for (auto c : back) EXPECT_DOUBLE_EQ(recording_time(t, c.out), c.in) << c.out;

  EXPECT_EQ(event_time(t, 2.5), std::nullopt);
  EXPECT_EQ(event_time(t, 5), 3.0);
  EXPECT_EQ(event_time(t, 5.1), std::nullopt);
}

TEST(Timeline, ShownRangesJoinTouchingPieces) {
  auto t = make_timeline(clips({{0, 5, {}}, {5, 10, 2.0}, {12, 14, {}}}), 20, 0);
  EXPECT_EQ(output_ranges(t, 3, 13), (std::vector<TimeRange>{{3, 5}, {5, 7.5}, {7.5, 8.5}}));
  EXPECT_EQ(shown_ranges(t, 3, 13), (std::vector<TimeRange>{{3, 8.5}}));
  EXPECT_TRUE(shown_ranges(t, 10.5, 11.5).empty());
}

TEST(Timeline, SoundRunsFollowPlayablePieces) {
  struct Case {
    const char* name;
    std::vector<ClipPlan> clips;
    double duration;
    std::vector<SoundRun> runs;
  } cases[] = {
      {"slow and fast pieces are silent", {{0, 2, 0.5}, {2, 4, 3.0}}, 4, {}},
      {"continuous pieces at 1x and 1.5x make one run",
       {{0, 2, 1.0}, {2, 5, 1.5}},
       5,
       {{0, 4, false, false}}},
      {"a cut fades both sides", {{0, 2, {}}, {3, 5, 2.0}}, 6, {{0, 2, false, true}, {2, 3, true, true}}},
      {"a late first piece fades in", {{1, 6, {}}}, 6, {{0, 5, true, false}}},
  };
  for (const auto& c : cases) {
    auto t = make_timeline(c.clips, c.duration, 0);
    EXPECT_EQ(make_sound_runs(t.pieces, c.duration, 0), c.runs) << c.name;
  }
}

TEST(Timeline, VolumeRampsFadeAtCutsAndRestoreTheLevel) {
  std::vector<SoundRun> runs = {{0, 2, false, true}, {2, 2.04, false, false}, {3, 5, true, false}};
  auto ramps = make_volume_ramps(runs, 0.5, 0.03);
  ASSERT_EQ(ramps.size(), 3u);
  EXPECT_EQ(ramps[0], (VolumeRamp{1.97, 2, 0.5, 0}));
  EXPECT_EQ(ramps[1], (VolumeRamp{2, 2, 0.5, 0.5}));  // restores after the earlier fade-out
  EXPECT_NEAR(ramps[2].end - ramps[2].start, 0.03, 1e-12);
  EXPECT_EQ(ramps[2].from, 0);
  // A run 40 ms long fades over 20 ms at each end.
  auto short_run = make_volume_ramps({{1, 1.04, true, true}}, 1, 0.1);
  ASSERT_EQ(short_run.size(), 2u);
  EXPECT_NEAR(short_run[0].end, 1.02, 1e-12);
  EXPECT_NEAR(short_run[1].start, 1.02, 1e-12);
  // The first run without a fade-in adds nothing.
  EXPECT_TRUE(make_volume_ramps({{0, 5, false, false}}, 1, 0.1).empty());
}

}  // namespace
}  // namespace pravik::render
