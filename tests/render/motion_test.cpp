// The zoom camera and the drawn pointer: the spring's exact constants, aims, and the pointer path.
#include "render/motion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pravik::render {
namespace {

TEST(Spring, SettlesExactlyAndKeepsItsRegimes) {
  // The camera's spring: zeta 0.9428, omega 9.428 per second.
  double level = 1, v = 0, t = 0, at95 = -1, peak = 1;
  double settled_at = -1;
  for (int i = 0; i < 400 && settled_at < 0; ++i) {
    auto r = spring_step(level, v, 2, 0.008, 200, 40, 2.25);
    level = r.position, v = r.velocity, t += 0.008;
    peak = std::max(peak, level);
    if (at95 < 0 && level >= 1.95) at95 = t;
    if (r.settled) settled_at = t;
  }
  EXPECT_NEAR(at95, 0.46, 0.03);
  EXPECT_GT(peak, 2.0);
  EXPECT_LT(peak, 2.001);
  EXPECT_NEAR(settled_at, 1.4, 0.2);
  EXPECT_EQ(level, 2.0);
  EXPECT_EQ(v, 0.0);

  struct {
    double k, c, m;
  } regimes[] = {{100, 5, 1}, {100, 60, 1}, {100, 20, 1}};  // under-, over- and critically damped
  for (auto r : regimes) {
    double x = 0, vel = 0;
    SpringResult s;
    for (int i = 0; i < 2000 && !s.settled; ++i) {
      s = spring_step(x, vel, 1, 0.01, r.k, r.c, r.m);
      x = s.position, vel = s.velocity;
    }
    EXPECT_TRUE(s.settled) << r.c;
    EXPECT_EQ(x, 1.0) << r.c;
  }
}

TEST(Camera, NoZoomsStayAtRestAndZoomsSettleOnTheirLevel) {
  auto rest = make_camera_track({}, {}, false, 1920, 1080, 1.0);
  ASSERT_EQ(rest.amount.size(), 127u);  // ceil(1 / 0.008) + 2
  for (std::size_t i = 0; i < rest.amount.size(); ++i) {
    EXPECT_EQ(rest.amount[i], 1.0);
    EXPECT_EQ(rest.x[i], 0.5);
  }
  EXPECT_EQ(make_camera_track({}, {}, false, 1, 1, 0).amount.size(), 2u);

  auto track = make_camera_track({{0, 3, 2, 960, 540, false}}, {}, true, 1920, 1080, 6);
  EXPECT_EQ(zoom_state_at(track, 2.5).level, 2.0);
  EXPECT_EQ(zoom_state_at(track, 2.5).x, 0.5);
  EXPECT_NEAR(zoom_state_at(track, 0.5).level, 1.95, 0.05);
  EXPECT_EQ(zoom_state_at(track, 5.9).level, 1.0);
  EXPECT_EQ(zoom_state_at(track, 100).level, 1.0);  // past the end keeps the last sample
  auto off = zoom_state_at(track, std::nan(""));
  EXPECT_EQ(off.level, 1.0);

  // A zoom point on the left edge keeps the view inside the card.
  auto edge = make_camera_track({{0, 3, 2, 0, 540, false}}, {}, false, 1920, 1080, 3);
  EXPECT_EQ(zoom_state_at(edge, 2).x, 0.0);
}

TEST(Camera, FollowingZoomsAimAtWherePointerDwells) {
  ZoomSegment seg{1, 3, 2, 100, 100, std::nullopt};
  std::vector<Row> inside = {{1.0, 500, 500}, {1.5, 600, 520}, {2.0, 700, 540}};
  EXPECT_EQ(aim_zoom(seg, inside, true, 1000, 1000).boxes.size(), 1u);
  std::vector<Row> leaves = {{1.0, 100, 100}, {1.5, 150, 100}, {2.0, 900, 900}};
  auto aim = aim_zoom(seg, leaves, true, 1000, 1000);
  ASSERT_EQ(aim.boxes.size(), 2u);
  EXPECT_EQ(aim.boxes[1].start, 2.0);
  EXPECT_DOUBLE_EQ(aim.boxes[0].x, 0.125);
  // No sample inside: the last one before, else the first after, else the plan's point.
  std::vector<Row> before_after = {{0.2, 300, 300}, {0.5, 400, 400}, {5, 800, 800}};
  EXPECT_DOUBLE_EQ(aim_zoom(seg, before_after, true, 1000, 1000).boxes[0].x, 0.4);
  EXPECT_DOUBLE_EQ(aim_zoom(seg, {{5, 800, 800}}, true, 1000, 1000).boxes[0].x, 0.8);
  EXPECT_DOUBLE_EQ(aim_zoom(seg, {}, true, 1000, 1000).boxes[0].x, 0.1);
  // A zoom's own follow flag wins over the plan's.
  seg.follow = false;
  EXPECT_DOUBLE_EQ(aim_zoom(seg, inside, true, 1000, 1000).boxes[0].x, 0.1);
  EXPECT_EQ(aim_at({{0, 0.5, 0.5}}, 1, 1.0), (std::pair<double, double>{0.5, 0.5}));
  EXPECT_EQ(aim_at({{0, 0.0, 1.0}}, 1, 2.0), (std::pair<double, double>{0.0, 1.0}));
}

TEST(Pointer, PressesAndPaths) {
  auto presses = make_presses({{2, 0, 0}, {1, 0, 0}, {5, 0, 0}}, {{2.5, 0, 0}});
  ASSERT_EQ(presses.size(), 3u);
  EXPECT_EQ(presses[0], (std::pair<double, double>{1, 2.5}));  // two clicks share one release
  EXPECT_EQ(presses[1], (std::pair<double, double>{2, 2.5}));
  EXPECT_DOUBLE_EQ(presses[2].second, 5.1);  // no release after it: 0.1 s

  // Unsmoothed, the pointer is the linear interpolation of the thinned path at each 1/60 s.
  std::vector<Row> path = {{0, 0, 0}, {1, 600, 300}};
  auto plain = make_drawn_pointer(path, {}, {}, false, 1000, 1000, 1);
  ASSERT_EQ(plain.xs.size(), 62u);
  EXPECT_DOUBLE_EQ(plain.xs[30], 300);
  EXPECT_DOUBLE_EQ(plain.ys[30], 150);

  // Smoothed, it reaches the click spot at the click's time.
  std::vector<Row> moves = {{0, 100, 100}, {0.5, 800, 600}, {1.0, 800, 600}, {2, 200, 200}};
  auto smooth = make_drawn_pointer(moves, {{1.0, 800, 600}}, {{1.1, 800, 600}}, true, 1000, 1000, 2);
  EXPECT_NEAR(smooth.xs[60], 800, 8);
  EXPECT_NEAR(smooth.ys[60], 600, 8);

  // Jitter that turns back within a small distance is removed.
  std::vector<Row> jitter = {{0, 100, 100}, {0.02, 105, 100}, {0.04, 101, 100}, {1, 500, 500}};
  EXPECT_EQ(thin_path(jitter, 1000, 1000).size(), 3u);
  EXPECT_EQ(path_position({}, 1), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(path_position(path, -1), (std::pair<double, double>{0, 0}));
}

}  // namespace
}  // namespace pravik::render
