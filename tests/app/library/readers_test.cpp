// The header readers: the MP4 box walk on crafted bytes, the lengths and sizes of real MP4 and GIF
// files against ffprobe, crafted GIFs, and the PNG facts with their chunk caps.
#include "app/library/readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "library_fixtures.h"

namespace pravik::library {
namespace {

using fixtures::write;

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string box(const std::string& type, const std::string& payload) {
  return be32(std::uint32_t(8 + payload.size())) + type + payload;
}

class Bytes {
 public:
  explicit Bytes(const std::string& bytes) : dir_("library-bytes") {
    write(dir_.path() / "f", bytes);
    fd_ = ::open((dir_.path() / "f").c_str(), O_RDONLY);
  }
  ~Bytes() { ::close(fd_); }
  int fd() const { return fd_; }
  std::filesystem::path path() const { return dir_.path() / "f"; }

 private:
  pravik::testing::TempDir dir_;
  int fd_ = -1;
};

TEST(Mp4Boxes, SizesOneZeroAndOverruns) {
  {
    // A 64-bit size: the payload starts at 16.
    std::string large = be32(1) + "free" + std::string(4, '\0') + be32(24) + std::string(8, 'x');
    Bytes b(large + box("moov", ""));
    auto boxes = mp4_boxes(b.fd(), 0, 24 + 8);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].type, "free");
    EXPECT_EQ(boxes[0].payload, 16u);
    EXPECT_EQ(boxes[0].end, 24u);
    EXPECT_EQ(boxes[1].type, "moov");
  }
  {
    // A box that runs past the range ends the list before it; a size-0 box is the last.
    Bytes b(box("ftyp", "abcd") + be32(100) + "mdat" + "zz");
    EXPECT_EQ(mp4_boxes(b.fd(), 0, 22).size(), 1u);
    Bytes z(box("ftyp", "abcd") + be32(0) + "mdat" + "zzzz" + box("moov", ""));
    auto boxes = mp4_boxes(z.fd(), 0, 12 + 12 + 8);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].end, 32u);
  }
  {
    Bytes b("1234567");
    EXPECT_TRUE(mp4_boxes(b.fd(), 0, 7).empty());
    // A size smaller than its header ends the walk.
    Bytes s(be32(4) + "free");
    EXPECT_TRUE(mp4_boxes(s.fd(), 0, 8).empty());
  }
}

TEST(Mp4Info, NoMoovNoTrackAndVersions) {
  {
    Bytes b(box("ftyp", "isom") + box("mdat", "data"));  // still being written
    EXPECT_FALSE(mp4_video_info(b.path()));
  }
  {
    // Version 0 mvhd: timescale 1000 at +12, duration 2500 at +16; no track.
    std::string mvhd = std::string(12, '\0') + be32(1000) + be32(2500) + std::string(80, '\0');
    Bytes b(box("moov", box("mvhd", mvhd)));
    auto info = mp4_video_info(b.path());
    ASSERT_TRUE(info);
    EXPECT_DOUBLE_EQ(info->seconds, 2.5);
    EXPECT_EQ(info->width, 0u);
  }
  {
    std::string zero = std::string(12, '\0') + be32(0) + be32(2500) + std::string(80, '\0');
    Bytes b(box("moov", box("mvhd", zero)));
    EXPECT_FALSE(mp4_video_info(b.path()));
  }
  {
    // Version 1: timescale at +20, 64-bit duration at +24; a sound track (width 0) is passed over.
    std::string mvhd = std::string(1, '\1') + std::string(19, '\0') + be32(600) + be32(0) + be32(1800) +
                       std::string(80, '\0');
    auto tkhd = [](std::uint32_t w, std::uint32_t h) {
      return box("tkhd", std::string(20, '\0') + std::string(56, '\0') + be32(w) + be32(h));
    };
    Bytes b(box("moov",
                box("mvhd", mvhd) + box("trak", tkhd(0, 0)) + box("trak", tkhd(1280u << 16, 720u << 16))));
    auto info = mp4_video_info(b.path());
    ASSERT_TRUE(info);
    EXPECT_DOUBLE_EQ(info->seconds, 3.0);
    EXPECT_EQ(info->width, 1280u);
    EXPECT_EQ(info->height, 720u);
  }
}

TEST(Mp4Info, RealFilesMatchFfprobe) {
  for (auto [kind, w, h] : {std::tuple{"mp4", 320u, 240u}, {"mp4b", 640u, 360u}}) {
    const auto& f = fixtures::Videos::get(kind);
    auto info = mp4_video_info(f);
    ASSERT_TRUE(info) << kind;
    EXPECT_NEAR(info->seconds, fixtures::Videos::probed_seconds(f), 0.05) << kind;
    EXPECT_EQ(info->width, w);
    EXPECT_EQ(info->height, h);
  }
  auto gif = gif_info(fixtures::Videos::get("gif"));
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->width, 160u);
  EXPECT_EQ(gif->height, 120u);
  EXPECT_NEAR(gif->seconds, fixtures::Videos::probed_seconds(fixtures::Videos::get("gif")), 0.11);
}

std::string gif(const std::string& body, bool global_table = false) {
  std::string head = "GIF89a";
  head += std::string{char(10), 0, char(20), 0, char(global_table ? 0x80 : 0), 0, 0};
  if (global_table) head += std::string(6, '\0');  // 2 colours
  return head + body + ";";
}
std::string gce(std::uint16_t delay, char size = 4) {
  return std::string{'!', char(0xF9), size, 0, char(delay & 0xFF), char(delay >> 8), 0, 0};
}
std::string image() {
  return std::string{','} + std::string(8, '\0') + std::string(1, '\0') + std::string{2, 1, 'x', 0};
}

TEST(GifInfo, CraftedFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<double> seconds;
  };
  for (const Case& c : {
           Case{"no image", gif(""), std::nullopt},
           Case{"three images", gif(gce(10) + image() + gce(10) + image() + gce(5) + image()), 0.25},
           Case{"no delays", gif(image() + image(), true), 0.0},
           Case{"bad block size", gif(gce(10, 5) + image()), std::nullopt},
           Case{"comment skipped", gif(std::string{'!', char(0xFE), 3, 'a', 'b', 'c', 0} + gce(7) + image()),
                0.07},
           Case{"stray byte", gif(image() + "?"), std::nullopt},
           Case{"no trailer", gif(image()).substr(0, gif(image()).size() - 1), std::nullopt},
           Case{"not a gif", "PNG89a" + std::string(20, '\0'), std::nullopt},
       }) {
    Bytes b(c.bytes);
    auto info = gif_info(b.path());
    ASSERT_EQ(info.has_value(), c.seconds.has_value()) << c.what;
    if (info) {
      EXPECT_DOUBLE_EQ(info->seconds, *c.seconds) << c.what;
      EXPECT_EQ(info->width, 10u);
      EXPECT_EQ(info->height, 20u);
    }
  }
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(std::uint32_t(data.size())) + type + data + "CRC!";
}
const std::string kSig = "\x89PNG\r\n\x1a\n";
std::string ihdr(std::uint32_t w, std::uint32_t h) {
  return chunk("IHDR", be32(w) + be32(h) + std::string(5, '\0'));
}

TEST(PngFactsReader, LayoutTextAndCaps) {
  struct Case {
    const char* what;
    std::string bytes;
    bool readable, layout, text;
  };
  const std::string big(kPngMaxChunkData + 1, 'S');
  std::string many;
  for (int i = 0; i < kPngMaxChunks; ++i) many += chunk("zzZz", "");
  for (const Case& c : {
           Case{"screenshot layout",
                kSig + ihdr(800, 600) + chunk("pHYs", std::string(9, '\0')) + chunk("sRGB", "\0") +
                    chunk("IDAT", "x"),
                true, true, false},
           Case{"text names it",
                kSig + ihdr(8, 6) + chunk("tEXt", std::string("Software\0Screenshot tool", 24)) +
                    chunk("IEND", ""),
                true, false, true},
           Case{"other order", kSig + ihdr(8, 6) + chunk("sRGB", "\0") + chunk("pHYs", std::string(9, '\0')),
                true, false, false},
           // A text chunk above the cap is skipped, not read.
           Case{"text over the cap", kSig + ihdr(8, 6) + chunk("tEXt", big), true, false, false},
           // Only 64 chunk headers are read: a text chunk after them is never seen.
           Case{"past the chunk limit", kSig + ihdr(8, 6) + many + chunk("tEXt", "Screenshot"), true, false,
                false},
           Case{"no IHDR", kSig + chunk("IDAT", "x"), false, false, false},
           Case{"IHDR over the cap", kSig + be32(kPngMaxChunkData + 1) + "IHDR", false, false, false},
           Case{"not a PNG", "GIF89a" + std::string(30, '\0'), false, false, false},
       }) {
    Bytes b(c.bytes);
    const PngFacts f = read_png_facts_fd(b.fd());
    EXPECT_EQ(f.readable, c.readable) << c.what;
    EXPECT_EQ(f.screenshot_layout, c.layout) << c.what;
    EXPECT_EQ(f.text_says_screenshot, c.text) << c.what;
  }
  Bytes ok(kSig + ihdr(800, 600));
  EXPECT_EQ(read_png_facts_fd(ok.fd()).width, 800u);
  EXPECT_EQ(read_png_facts_fd(ok.fd()).height, 600u);
}

}  // namespace
}  // namespace pravik::library
