// The window composer's pure parts: painting a window's picture inside its shape, blended by alpha
// and clipped at the frame's edges, and the dirty boxes merged and kept few.
#include "recorder/composer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace recorder {
namespace {

constexpr std::uint32_t kBlue = 0xff0000ff, kGreen = 0xff00ff00;

// A BGR0 frame of the screen area at (10, 20), every pixel blue.
FramePtr blue_frame(int width, int height) {
  FramePtr f = make_frame();
  f->format = AV_PIX_FMT_BGR0;
  f->width = width;
  f->height = height;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(f->data[0] + y * f->linesize[0]);
    for (int x = 0; x < width; ++x) row[x] = kBlue;
  }
  return f;
}

std::uint32_t at(const AVFrame& f, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, f.data[0] + y * f.linesize[0] + x * 4, 4);
  return v;
}

TEST(PaintWindow, OnlyInsideTheShapeAndBlendedByAlpha) {
  // A 4x4 window picture at screen (12, 21): all green, or with its corners transparent.
  std::vector<std::uint32_t> solid(16, kGreen), cut = solid;
  for (int i : {0, 3, 12, 15}) cut[i] = 0;
  std::vector<std::uint32_t> half(16, 0x80008000);  // premultiplied green at half strength
  const Box picture{12, 21, 4, 4};
  struct Case {
    const char* what;
    const std::vector<std::uint32_t>* pixels;
    std::vector<Box> shape;
    bool alpha;
    std::vector<std::pair<int, int>> green, blue;  // frame pixels that must end up so
  };
  const Case cases[] = {
      {"a plain window covers its box",
       &solid,
       {picture},
       false,
       {{2, 1}, {5, 1}, {2, 4}, {5, 4}},
       {{1, 1}, {6, 4}}},
      {"a cross-shaped window leaves its corners",
       &solid,
       {{13, 21, 2, 4}, {12, 22, 4, 2}},
       false,
       {{3, 1}, {2, 2}, {5, 3}, {4, 4}},
       {{2, 1}, {5, 1}, {2, 4}, {5, 4}}},
      {"an empty shape paints nothing", &solid, {}, false, {}, {{2, 1}, {3, 2}, {5, 4}}},
      {"a shape beyond the picture is held to it",
       &solid,
       {{0, 0, 100, 100}},
       false,
       {{2, 1}, {5, 4}},
       {{1, 0}, {6, 5}}},
      {"transparent corners of a window with alpha show what is below",
       &cut,
       {picture},
       true,
       {{3, 1}, {2, 2}},
       {{2, 1}, {5, 1}, {2, 4}, {5, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FramePtr f = blue_frame(8, 6);
    paint_window(*f, 10, 20, reinterpret_cast<const std::uint8_t*>(c.pixels->data()), 16, picture, c.shape,
                 c.alpha);
    for (auto [x, y] : c.green) EXPECT_EQ(at(*f, x, y) & 0xffffff, kGreen & 0xffffff) << x << "," << y;
    for (auto [x, y] : c.blue) EXPECT_EQ(at(*f, x, y) & 0xffffff, kBlue & 0xffffff) << x << "," << y;
  }
  // Half-strength green over blue: half the blue stays.
  FramePtr f = blue_frame(8, 6);
  paint_window(*f, 10, 20, reinterpret_cast<const std::uint8_t*>(half.data()), 16, picture, {picture}, true);
  std::uint32_t v = at(*f, 3, 2);
  EXPECT_EQ((v >> 8) & 0xff, 0x80u);
  EXPECT_NEAR(double(v & 0xff), 127, 1);
  EXPECT_EQ((v >> 16) & 0xff, 0u);
}

TEST(PaintWindow, APictureHangingOverTheFrameEdgesIsClipped) {
  // A window picture larger than the frame, reaching past every side of it.
  std::vector<std::uint32_t> big(20 * 20, kGreen);
  FramePtr f = blue_frame(8, 6);
  paint_window(*f, 10, 20, reinterpret_cast<const std::uint8_t*>(big.data()), 80, {5, 15, 20, 20},
               {{5, 15, 20, 20}}, true);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(at(*f, x, y) & 0xffffff, kGreen & 0xffffff) << x << "," << y;
}

bool same(const std::vector<Box>& a, const std::vector<Box>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width || a[i].height != b[i].height)
      return false;
  return true;
}

TEST(DirtyArea, ClipsMergesAndStaysShort) {
  const Box bounds{100, 50, 200, 100};
  struct Case {
    const char* what;
    std::vector<Box> added;
    std::vector<Box> expected;
  };
  std::vector<Box> scattered;  // nine boxes apart from each other
  for (int i = 0; i < 9; ++i) scattered.push_back({100 + i * 20, 50, 5, 5});
  const Case cases[] = {
      {"a box inside stays as it is", {{120, 60, 10, 10}}, {{120, 60, 10, 10}}},
      {"a box over the edge is cut to the bounds", {{90, 40, 20, 20}}, {{100, 50, 10, 10}}},
      {"a box outside is nothing", {{0, 0, 50, 50}, {300, 50, 10, 10}, {120, 60, 0, 10}}, {}},
      {"overlapping boxes become one", {{110, 60, 20, 20}, {120, 70, 20, 20}}, {{110, 60, 30, 30}}},
      {"side by side boxes become one", {{110, 60, 10, 10}, {120, 60, 10, 10}}, {{110, 60, 20, 10}}},
      {"a box joining two others takes both in",
       {{110, 60, 10, 10}, {200, 60, 10, 10}, {115, 62, 90, 4}},
       {{110, 60, 100, 10}}},
      {"boxes apart stay apart",
       {{110, 60, 10, 10}, {200, 100, 10, 10}},
       {{110, 60, 10, 10}, {200, 100, 10, 10}}},
      {"too many boxes become their bounding box", scattered, {{100, 50, 165, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DirtyArea area(bounds);
    for (const Box& b : c.added) area.add(b);
    EXPECT_TRUE(same(area.boxes(), c.expected));
    EXPECT_EQ(area.empty(), c.expected.empty());
  }
  DirtyArea area(bounds);
  area.add({120, 60, 10, 10});
  area.add_all();
  EXPECT_TRUE(same(area.boxes(), {bounds}));
}

}  // namespace
}  // namespace recorder
