// The PNG chunk walker: fixtures are built here, and every result is checked by an independent
// reader of chunks and CRCs, then decoded by libpng itself.
#include "app/capture/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace pravik::capture {
namespace {

uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  for (int sh : {24, 16, 8, 0}) out.push_back(static_cast<char>(data.size() >> sh));
  out += type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (int sh : {24, 16, 8, 0}) out.push_back(static_cast<char>(crc >> sh));
  return out;
}

struct Chunk {
  std::string type;
  std::string data;
};

// Reads every chunk to IEND and checks each CRC; fails the test on any fault.
std::vector<Chunk> read_all(const std::string& png) {
  std::vector<Chunk> out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t len = be32(png, at);
    Chunk c{png.substr(at + 4, 4), png.substr(at + 8, len)};
    std::string typed = c.type + c.data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    EXPECT_EQ(static_cast<uint32_t>(crc), be32(png, at + 8 + len)) << "bad CRC in " << c.type;
    out.push_back(c);
    at += 12 + len;
    if (out.back().type == "IEND") break;
  }
  EXPECT_EQ(at, png.size());
  return out;
}

std::string small_png() {
  Rgba img{3, 2, std::vector<uint8_t>(3 * 2 * 4, 0)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 9);
  return *encode_png(img);
}

// Inserts chunks right after IHDR.
std::string with_after_header(const std::string& png, const std::string& extra) {
  return png.substr(0, 33) + extra + png.substr(33);
}

TEST(PngPixelScale, WritesOneDensityBeforeTheData) {
  const std::string base = small_png();
  const std::string big_iccp =
      chunk("iCCP", "profile" + std::string(1, '\0') + '\0' + std::string(6000, 'x'));
  const std::string texts = chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(5000, 'y')) +
                            chunk("iTXt", "Title" + std::string(5, '\0') + "pHYs in words");
  const std::string old_phys = chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9));
  struct Case {
    const char* name;
    std::string png;
    double scale;
    uint32_t per_metre;
  } cases[] = {
      {"no density", base, 1.0, 2835},
      {"retina", base, 2.0, 5669},
      {"after a large colour profile", with_after_header(base, big_iccp), 2.0, 5669},
      {"density after a large profile is replaced", with_after_header(base, big_iccp + old_phys), 2.0, 5669},
      {"text chunks", with_after_header(base, texts), 1.5, 4252},
      {"existing density replaced", with_after_header(base, old_phys), 2.0, 5669},
      {"nonsense scale", base, -3.0, 2835},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = png_pixel_scale(c.png, c.scale);
    ASSERT_TRUE(out.ok()) << out.message();
    const auto chunks = read_all(*out);
    int phys = 0;
    bool data_seen = false;
    for (const auto& k : chunks) {
      if (k.type == "IDAT") data_seen = true;
      if (k.type != "pHYs") continue;
      ++phys;
      EXPECT_FALSE(data_seen);
      ASSERT_EQ(k.data.size(), 9u);
      EXPECT_EQ(be32(k.data, 0), c.per_metre);
      EXPECT_EQ(be32(k.data, 4), c.per_metre);
      EXPECT_EQ(k.data[8], '\x01');
    }
    EXPECT_EQ(phys, 1);
    // Every other chunk is kept as it was, and libpng still reads the picture.
    std::vector<std::string> before, after;
    for (const auto& k : read_all(c.png))
      if (k.type != "pHYs") before.push_back(k.type + k.data);
    for (const auto& k : chunks)
      if (k.type != "pHYs") after.push_back(k.type + k.data);
    EXPECT_EQ(before, after);
    auto decoded = decode_png(*out);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(decoded->pixels, decode_png(base)->pixels);
  }
}

TEST(PngPixelScale, RefusesWhatIsNotAWholePng) {
  const std::string base = small_png();
  const std::string cases[] = {
      "",
      "not a png at all, just text",
      base.substr(0, 8),
      base.substr(0, 40),                                               // ends inside IDAT
      std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IDAT", "x"),         // no header
      with_after_header(base, std::string("\x7f\xff\xff\xf0tEXt", 8)),  // a length past the end
  };
  for (const auto& c : cases) EXPECT_FALSE(png_pixel_scale(c, 2.0).ok()) << c.size();
}

TEST(PngChunks, ReportsCrcFaults) {
  std::string png = small_png();
  png[30] ^= 0x01;  // inside IHDR's data
  auto chunks = png_chunks(png);
  ASSERT_TRUE(chunks.ok());
  EXPECT_EQ(chunks->front().type, "IHDR");
  EXPECT_FALSE(chunks->front().crc_ok);
}

TEST(PngShrink, KeepsTheLongerSideWithinTheLimit) {
  struct Case {
    int w, h, longest, want_w, want_h;
  } cases[] = {{1920, 1080, 320, 320, 180},
               {100, 50, 320, 100, 50},
               {1, 4000, 320, 1, 320},
               {640, 640, 320, 320, 320}};
  for (const auto& c : cases) {
    Rgba img{c.w, c.h, std::vector<uint8_t>(static_cast<std::size_t>(c.w) * c.h * 4, 200)};
    const Rgba small = shrink(img, c.longest);
    EXPECT_EQ(small.width, c.want_w);
    EXPECT_EQ(small.height, c.want_h);
    EXPECT_EQ(small.pixels.size(), static_cast<std::size_t>(small.width) * small.height * 4);
    EXPECT_EQ(small.pixels[0], 200);
  }
}

}  // namespace
}  // namespace pravik::capture
