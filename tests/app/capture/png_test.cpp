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

TEST(PngScreenshotMark, MarksOnceAfterTheHeaderAndKeepsTheRest) {
  const std::string base = small_png();
  const std::string nul(1, '\0');
  const std::string big_iccp = chunk("iCCP", "profile" + nul + nul + std::string(6000, 'x'));
  struct Case {
    const char* name;
    std::string png;
    bool marked;
  } cases[] = {
      {"plain", base, true},
      {"after a large colour profile", with_after_header(base, big_iccp), true},
      {"other words in a comment", with_after_header(base, chunk("tEXt", "Comment" + nul + "Holiday")), true},
      {"already a screenshot", with_after_header(base, chunk("tEXt", "Comment" + nul + "Screenshot")), false},
      {"said in international text",
       with_after_header(base, chunk("iTXt", "Description" + nul + nul + nul + nul + nul + "a Screenshot")),
       false},
      {"said in Exif", with_after_header(base, chunk("eXIf", "MM" + nul + "*UserComment Screenshot")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = mark_png_as_screenshot(c.png);
    if (!c.marked) {
      EXPECT_EQ(out, c.png);
      continue;
    }
    const auto chunks = read_all(out);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "tEXt");
    EXPECT_EQ(chunks[1].data, "Comment" + nul + "Screenshot");
    EXPECT_EQ(out.size(), c.png.size() + 30);
    EXPECT_EQ(out.substr(0, 33) + out.substr(63), c.png);
    // Marked again, it stays as it is.
    EXPECT_EQ(mark_png_as_screenshot(out), out);
  }
  // Density and mark together, as a copied picture gets them: the text first, then the density.
  auto both = png_pixel_scale(base, 2.0);
  ASSERT_TRUE(both.ok());
  const auto chunks = read_all(mark_png_as_screenshot(*both));
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].type, "tEXt");
  EXPECT_EQ(chunks[2].type, "pHYs");
  EXPECT_TRUE(decode_png(mark_png_as_screenshot(*both)).ok());
}

TEST(PngScreenshotMark, LeavesWhatIsNotAWholePngAsItCame) {
  const std::string base = small_png();
  const std::string cases[] = {
      "",
      "not a png at all, just text that is long enough",
      base.substr(0, 30),
      base.substr(0, 45),                                                            // ends inside IDAT
      std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IDAT", "x") + chunk("IEND", ""),  // no header
  };
  for (const auto& c : cases) EXPECT_EQ(mark_png_as_screenshot(c), c);
}

TEST(PngHeaderSize, ReadsOnlyASignedHeader) {
  const std::string base = small_png();
  EXPECT_EQ(png_header_size(base.substr(0, 24)), (std::pair<uint32_t, uint32_t>{3, 2}));
  EXPECT_EQ(png_header_size(base.substr(0, 23)), std::nullopt);
  std::string wrong_type = base;
  wrong_type.replace(12, 4, "IDAT");
  EXPECT_EQ(png_header_size(wrong_type), std::nullopt);
  EXPECT_EQ(png_header_size("GIF89a and some more bytes after it"), std::nullopt);
}

TEST(PngDecode, RefusesSizesItsDataCannotHold) {
  const std::string base = small_png();
  // A text chunk that claims two gigabytes, and a header that claims a huge picture.
  const std::string long_chunk = std::string("\x7f\xff\x00\x00tEXt", 8) + "Comment" + std::string(20, 'x');
  std::string huge = base;
  huge.replace(16, 8, std::string("\x00\x00\x75\x30\x00\x00\x75\x30", 8));  // 30000 x 30000
  const std::string crc_fixed = huge.substr(0, 29) + [&] {
    const std::string typed = huge.substr(12, 17);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    std::string out;
    for (int sh : {24, 16, 8, 0}) out.push_back(static_cast<char>(crc >> sh));
    return out;
  }() + huge.substr(33);
  EXPECT_FALSE(decode_png(with_after_header(base, long_chunk)).ok());
  EXPECT_FALSE(decode_png(crc_fixed).ok());
  EXPECT_TRUE(decode_png(base).ok());
}

}  // namespace
}  // namespace pravik::capture
