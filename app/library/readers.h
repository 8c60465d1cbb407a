// Readers of the recording and picture files the library lists: the box walk of an MP4 file with
// the few fields of "mvhd" and "tkhd" it needs, the frame delays of a GIF, and the header facts of a
// PNG. They read an open file descriptor with positioned reads, never its media data, and report no
// errors: a file they cannot make sense of gives no value. Files come from anywhere on disk, so the
// fuzz target in tests/fuzz/library_files feeds them arbitrary bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pravik::library {

struct Mp4Box {
  std::uint64_t payload = 0;  // where the payload starts, from the start of the file
  std::uint64_t end = 0;      // one past the box's last byte
  std::string type;           // four bytes as stored
};

std::optional<std::uint8_t> read_u8_at(int fd, std::uint64_t offset);
std::optional<std::uint32_t> read_be_u32_at(int fd, std::uint64_t offset);
// The boxes laid one after another in [start, end); a read problem or a box that does not fit ends
// the list.
std::vector<Mp4Box> mp4_boxes(int fd, std::uint64_t start, std::uint64_t end);

struct VideoInfo {
  double seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<VideoInfo> mp4_video_info_fd(int fd);
std::optional<VideoInfo> mp4_video_info(const std::filesystem::path& path);
std::optional<VideoInfo> gif_info_fd(int fd);
std::optional<VideoInfo> gif_info(const std::filesystem::path& path);

// What the screenshots listing knows of a PNG from its signature and chunk headers.
struct PngFacts {
  bool readable = false;  // a PNG signature and an IHDR chunk
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool text_says_screenshot = false;  // a tEXt, iTXt or eXIf chunk holds "Screenshot"
  bool screenshot_layout = false;     // the second and third chunks are pHYs and sRGB
};

// Chunks whose data is read at all (IHDR, text chunks) are at most this long; longer ones are
// skipped. At most kPngMaxChunks headers are read.
inline constexpr std::uint32_t kPngMaxChunkData = 1048576;
inline constexpr int kPngMaxChunks = 64;

PngFacts read_png_facts_fd(int fd);

}  // namespace pravik::library
