// The renderer's fast pixel paths against plain forms of the same operations: the motion and zoom
// blurs against a per-pixel average of their samples, band-by-band drawing against one context,
// the shared row workers, and reused picture buffers.
#include "render/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "render/parallel.h"

namespace pravik::render {
namespace {

// An odd-sized picture of varied premultiplied pixels (so shifted rows and edge columns show).
Picture noise(int w, int h) {
  Picture p = Picture::blank(w, h);
  std::uint32_t state = 12345;
  std::uint8_t* d = p.data();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = d + std::size_t(y) * p.stride() + std::size_t(x) * 4;
      state = state * 1664525u + 1013904223u;
      std::uint8_t a = std::uint8_t(128 + (state >> 25));
      for (int c = 0; c < 3; ++c) px[c] = std::uint8_t(((state >> (8 * c)) & 0xff) * a / 255);
      px[3] = a;
    }
  p.changed();
  return p;
}

// A smooth picture: neighbouring pixels differ by a few levels, so a sample position that rounds
// the other way at a half changes little, while a sample from the wrong place shows.
Picture waves(int w, int h) {
  Picture p = Picture::blank(w, h);
  std::uint8_t* d = p.data();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = d + std::size_t(y) * p.stride() + std::size_t(x) * 4;
      px[3] = 255;
      px[0] = std::uint8_t(127.5 + 127 * std::sin(x / 9.0));
      px[1] = std::uint8_t(127.5 + 127 * std::sin(y / 7.0 + x / 23.0));
      px[2] = std::uint8_t(127.5 + 127 * std::cos((x + 2 * y) / 13.0));
    }
  p.changed();
  return p;
}

// The plain form: every pixel the rounded average of its samples, sample k of pixel (x, y) taken
// at the nearest pixel to (x + ax + bx x, y + ay + by y), edges repeated.
Picture averaged(const Picture& in, const std::vector<std::array<double, 4>>& taps) {
  Picture out = Picture::blank(in.width(), in.height());
  const int w = in.width(), h = in.height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        unsigned sum = 0;
        for (const auto& t : taps) {
          int sx = std::clamp(int(std::floor(x + t[0] + t[1] * x + 0.5)), 0, w - 1);
          int sy = std::clamp(int(std::floor(y + t[2] + t[3] * y + 0.5)), 0, h - 1);
          sum += in.data()[std::size_t(sy) * in.stride() + std::size_t(sx) * 4 + c];
        }
        unsigned n = unsigned(taps.size());
        out.data()[std::size_t(y) * out.stride() + std::size_t(x) * 4 + c] = std::uint8_t((sum + n / 2) / n);
      }
  out.changed();
  return out;
}

// Largest channel difference and the number of channels that differ at all.
std::pair<int, long> compare(const Picture& a, const Picture& b) {
  int worst = 0;
  long differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width() * 4; ++x) {
      int d = std::abs(a.data()[y * a.stride() + x] - b.data()[y * b.stride() + x]);
      worst = std::max(worst, d);
      differing += d != 0;
    }
  return {worst, differing};
}

TEST(Blurs, MotionBlurIsTheAverageOfEvenlySpacedSamplesAlongItsLine) {
  struct Case {
    double radius, angle;
  } cases[] = {
      {0.5, 0},
      {3.7, 0},
      {3.7, M_PI / 2},
      {7.5, 0.7},
      {7.5, -2.5},
      {24, M_PI},
      // Longer than the picture is wide: every sample of a row's ends lies past an edge.
      {40, 0.1},
  };
  Picture source = noise(67, 41);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "radius " << c.radius << " angle " << c.angle);
    int count = std::clamp(int(std::ceil(c.radius * 2)) + 1, 2, 48);
    std::vector<std::array<double, 4>> taps;
    for (int k = 0; k < count; ++k) {
      double f = 2 * (double(k) / (count - 1) - 0.5);
      taps.push_back({std::cos(c.angle) * c.radius * f, 0, -std::sin(c.angle) * c.radius * f, 0});
    }
    Picture fast = source.copy();
    motion_blur(fast, c.radius, c.angle);
    auto [worst, differing] = compare(fast, averaged(source, taps));
    // Sample positions are found in single precision: a sample exactly between two pixels may go
    // either way.
    EXPECT_LE(worst, 8);
    EXPECT_LE(differing, 67 * 41 * 4 / 200);
  }
}

TEST(Blurs, ZoomBlurAveragesSamplesTowardsItsCentre) {
  struct Case {
    double cx, cy, amount;
  } cases[] = {{33, 20, 4}, {0, 0, 2.5}, {100, -30, 4}, {10, 35, 0.4}};
  // Zoom samples are found by stepping in single precision across the row, so some land on the
  // other side of a half than exact arithmetic would put them: a smooth picture shows the blur's
  // faults without those.
  Picture source = waves(67, 41);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "centre " << c.cx << "," << c.cy << " amount " << c.amount);
    std::vector<std::array<double, 4>> taps;
    for (int k = 0; k < 10; ++k) {
      double f = c.amount / 100.0 * k / 9;
      taps.push_back({c.cx * f, -f, c.cy * f, -f});
    }
    Picture fast = source.copy();
    zoom_blur(fast, c.cx, c.cy, c.amount);
    EXPECT_LE(compare(fast, averaged(source, taps)).first, 4);
  }
}

TEST(Blurs, NothingChangesBelowTheirThresholds) {
  Picture source = noise(40, 30);
  Picture a = source.copy(), b = source.copy();
  motion_blur(a, 0.4, 1);
  zoom_blur(b, 20, 15, 0);
  EXPECT_EQ(compare(a, source).first, 0);
  EXPECT_EQ(compare(b, source).first, 0);
}

// What the frame does with its card: a scaled, rotated picture through a rounded clip, bilinear.
void drawCard(cairo_t* cr, const Picture& source) {
  cairo_translate(cr, 20.25, -10.5);
  cairo_rotate(cr, 0.1);
  cairo_scale(cr, 1.37, 1.21);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 100, 60, 50, 0, 2 * M_PI);
  cairo_rectangle(cr, 5, 5, 180, 120);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_set_source_surface(cr, source.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_fill(cr);
}

TEST(Bands, DrawingBandByBandGivesTheSamePicture) {
  Picture source = noise(190, 130);
  Picture whole = noise(301, 997);
  Picture banded = whole.copy();
  cairo_t* cr = cairo_create(whole.surface());
  drawCard(cr, source);
  cairo_destroy(cr);
  (void)source.data();
  draw_bands(banded, [&](cairo_t* band, int, int) { drawCard(band, source.view()); });
  // Each band's context places the picture through a transform moved by whole rows; filter weights
  // may round the other way here and there.
  auto [worst, differing] = compare(whole, banded);
  EXPECT_LE(worst, 4);
  EXPECT_LE(differing, 301 * 997 * 4 / 1000);
}

TEST(Rows, EveryRowIsWorkedOnceWhateverTheSplit) {
  for (int n : {0, 1, 31, 32, 33, 64, 1000, 10007}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> seen(std::size_t(std::max(n, 1)));
    parallel_rows(n, [&](int first, int last) {
      ASSERT_LE(0, first);
      ASSERT_LE(first, last);
      ASSERT_LE(last, n);
      for (int i = first; i < last; ++i) seen[std::size_t(i)]++;
    });
    for (int i = 0; i < n; ++i) ASSERT_EQ(seen[std::size_t(i)].load(), 1) << "row " << i;
  }
}

TEST(Rows, NestedAndConcurrentCallsAllFinish) {
  // Several threads at once, each nesting a second split inside its runs: no run may be lost and
  // no caller may wait for ever on workers that are busy with another caller.
  constexpr int kCallers = 6, kOuter = 200, kInner = 300;
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 5; ++round)
        parallel_rows(
            kOuter,
            [&](int first, int last) {
              for (int i = first; i < last; ++i)
                parallel_rows(
                    kInner, [&](int a, int b) { total += b - a; }, 8);
            },
            4);
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), long(kCallers) * 5 * kOuter * kInner);
}

TEST(Scratch, ABufferStillSeenThroughAViewIsNotHandedOutAgain) {
  Picture first = Picture::scratch(64, 48);
  ASSERT_TRUE(first);
  std::uint8_t* pixels = first.data();
  Picture view = first.view();
  first = Picture();
  // The view keeps the buffer: a new picture of that size must not write into it.
  for (int i = 0; i < 4; ++i) {
    Picture again = Picture::scratch(64, 48);
    ASSERT_TRUE(again);
    EXPECT_NE(again.data(), pixels);
  }
  EXPECT_EQ(view.data(), pixels);
  EXPECT_FALSE(Picture::scratch(0, 10));
  EXPECT_FALSE(Picture::scratch(10, 40000));
}

TEST(Scratch, CopiesAreWhole) {
  Picture source = noise(123, 77);
  // Dirty a spare of that size first, so a copy that missed rows would show it.
  {
    Picture dirty = Picture::scratch(123, 77);
    std::fill(dirty.data(), dirty.data() + std::size_t(dirty.stride()) * 77, std::uint8_t(0x5a));
  }
  Picture copied = source.copy();
  EXPECT_EQ(compare(copied, source).first, 0);
}

}  // namespace
}  // namespace pravik::render
