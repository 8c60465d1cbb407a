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

}  // namespace
}  // namespace recorder
