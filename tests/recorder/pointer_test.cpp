// The pointer image in the events file: base64 with the standard alphabet and padding, pixels, size
// and hot spot kept, images too small widened, and each image carried once.
#include "recorder/pointer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "recorder/events.h"
#include "render/events.h"
#include "render/picture.h"

namespace recorder {
namespace {

TEST(Base64, StandardAlphabetAndPadding) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, ""sv},
      {"f"sv, "Zg=="sv},
      {"fo"sv, "Zm8="sv},
      {"foo"sv, "Zm9v"sv},
      {"foob"sv, "Zm9vYg=="sv},
      {"fooba"sv, "Zm9vYmE="sv},
      {"foobar"sv, "Zm9vYmFy"sv},
      {"\xff\xfe\x00"sv, "//4A"sv},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base64(in), out);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  std::string back;
  ASSERT_TRUE(pravik::render::decode_base64(base64(all), back));
  EXPECT_EQ(back, all);
}

pravik::render::Picture decode(const PointerImage& image) {
  std::string png;
  EXPECT_TRUE(pravik::render::decode_base64(image.png_base64, png));
  return pravik::render::Picture::from_png_bytes(png);
}

std::uint32_t pixel(const pravik::render::Picture& p, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, p.data() + y * p.stride() + x * 4, 4);
  return v;
}

TEST(PointerImage, KeepsPixelsSizeAndHotSpot) {
  // 3x4: a red top row, a half-transparent (premultiplied) row, the rest transparent.
  std::uint32_t argb[12] = {0xffff0000, 0xffff0000, 0xffff0000, 0x80400000, 0x80400000, 0x80400000};
  PointerImage image = pointer_image_of(argb, 3, 4, 1, 2);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 4);
  EXPECT_EQ(image.hot_x, 1);
  EXPECT_EQ(image.hot_y, 2);
  auto picture = decode(image);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture.width(), 3);
  ASSERT_EQ(picture.height(), 4);
  EXPECT_EQ(pixel(picture, 2, 0), 0xffff0000u);
  EXPECT_EQ(pixel(picture, 0, 1) >> 24, 0x80u);
  EXPECT_EQ(pixel(picture, 1, 3), 0u);
}

TEST(PointerImage, TooSmallImagesAreWidenedSoTheyStillRead) {
  // A hidden pointer is often one transparent pixel, or none; the preview drops every pointer image
  // of a recording when one of them is under 2 pixels high.
  const std::uint32_t row[5] = {};
  for (auto [w, h] : {std::pair{1, 1}, std::pair{0, 0}, std::pair{5, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    PointerImage image = pointer_image_of(w > 0 && h > 0 ? row : nullptr, w, h, 0, 0);
    auto picture = decode(image);
    ASSERT_TRUE(picture);
    EXPECT_GE(picture.height(), 2);
    EXPECT_GE(picture.width(), 2);
    EXPECT_EQ(image.width, picture.width());
    EXPECT_EQ(image.height, picture.height());
  }
}

TEST(PointerImage, TheEventsFileCarriesEachImageOnceForTheRenderer) {
  std::uint32_t arrow[16], hand[16];
  for (int i = 0; i < 16; ++i) {
    arrow[i] = 0xff000000;
    hand[i] = 0xffffffff;
  }
  EventsLog log;
  log.set_shape(800, 600, 1);
  int a = log.pointer_image(pointer_image_of(arrow, 4, 4, 0, 0));
  log.pointer(0, a);
  int h = log.pointer_image(pointer_image_of(hand, 4, 4, 2, 1));
  log.pointer(0.5, h);
  log.pointer(1.0, log.pointer_image(pointer_image_of(arrow, 4, 4, 0, 0)));
  auto file = pravik::render::parse_events_file(log.json_text());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->pointers && file->pointer);
  ASSERT_EQ(file->pointers->size(), 2u);
  EXPECT_EQ(*file->pointer, (std::vector<pravik::render::Row>{{0, 0}, {0.5, 1}, {1.0, 0}}));
  const auto& shape = (*file->pointers)[1];
  EXPECT_EQ(shape.width, 4);
  EXPECT_EQ(shape.hot_x, 2);
  EXPECT_EQ(shape.hot_y, 1);
  std::string png;
  ASSERT_TRUE(pravik::render::decode_base64(shape.png, png));
  auto picture = pravik::render::Picture::from_png_bytes(png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixel(picture, 3, 3), 0xffffffffu);
}

}  // namespace
}  // namespace recorder
