// The MP4, GIF and PNG header readers (see readers.h). Every read is positioned and checked against
// the file's size, and a box that claims more than its parent holds ends the walk there: these
// files come from anywhere on disk.
#include "app/library/readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>

namespace pravik::library {

namespace {

// Reads exactly `n` bytes at `offset`; false on a short read or an error.
bool read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  if (offset > std::uint64_t(std::numeric_limits<off_t>::max())) return false;
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

std::uint32_t be32(const unsigned char* b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

std::optional<std::uint64_t> read_be_u64_at(int fd, std::uint64_t offset) {
  unsigned char b[8];
  if (!read_exact_at(fd, offset, b, 8)) return std::nullopt;
  return std::uint64_t(be32(b)) << 32 | be32(b + 4);
}

std::optional<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return std::uint64_t(st.st_size);
}

const Mp4Box* first_of(const std::vector<Mp4Box>& boxes, const char* type) {
  for (const auto& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// Runs `read` on the file opened for reading; nothing when it cannot be opened.
template <class F>
auto with_file(const std::filesystem::path& path, F read) -> decltype(read(0)) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto answer = read(fd);
  ::close(fd);
  return answer;
}

// Front-to-back reading through one 64 KiB buffer; skips move the position without reading.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}

  bool read(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (at_ >= filled_ && !refill()) return false;
      std::size_t take = std::min(n, filled_ - at_);
      std::memcpy(p, buffer_.data() + at_, take);
      at_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  bool byte(unsigned char& b) { return read(&b, 1); }
  void skip(std::uint64_t n) {
    const std::uint64_t left = filled_ - at_;
    if (n <= left) {
      at_ += std::size_t(n);
      return;
    }
    position_ = position_ - left + n;  // the buffer ends at position_
    at_ = filled_ = 0;
  }

 private:
  bool refill() {
    if (position_ > std::uint64_t(std::numeric_limits<off_t>::max())) return false;
    ssize_t r;
    do {
      r = ::pread(fd_, buffer_.data(), buffer_.size(), off_t(position_));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    position_ += std::uint64_t(r);
    filled_ = std::size_t(r);
    at_ = 0;
    return true;
  }

  int fd_;
  std::array<unsigned char, 65536> buffer_{};
  std::size_t filled_ = 0, at_ = 0;
  std::uint64_t position_ = 0;  // of the byte after the buffer's last
};

bool skip_sub_blocks(BufferedReader& r) {
  for (;;) {
    unsigned char size;
    if (!r.byte(size)) return false;
    if (size == 0) return true;
    r.skip(size);
  }
}

bool contains_screenshot(const std::string& data) {
  return data.find("Screenshot") != std::string::npos;
}

}  // namespace

std::optional<std::uint8_t> read_u8_at(int fd, std::uint64_t offset) {
  std::uint8_t b;
  if (!read_exact_at(fd, offset, &b, 1)) return std::nullopt;
  return b;
}

std::optional<std::uint32_t> read_be_u32_at(int fd, std::uint64_t offset) {
  unsigned char b[4];
  if (!read_exact_at(fd, offset, b, 4)) return std::nullopt;
  return be32(b);
}

std::vector<Mp4Box> mp4_boxes(int fd, std::uint64_t start, std::uint64_t end) {
  std::vector<Mp4Box> boxes;
  std::uint64_t pos = start;
  while (pos <= std::numeric_limits<std::uint64_t>::max() - 8 && pos + 8 <= end) {
    unsigned char head[8];
    if (!read_exact_at(fd, pos, head, 8)) break;
    std::uint64_t size = be32(head);
    std::uint64_t header = 8;
    if (size == 1) {
      auto large = read_be_u64_at(fd, pos + 8);
      if (!large) break;
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header || size > std::numeric_limits<std::uint64_t>::max() - pos || pos + size > end) break;
    boxes.push_back({pos + header, pos + size, std::string(reinterpret_cast<const char*>(head + 4), 4)});
    pos += size;
  }
  return boxes;
}

std::optional<VideoInfo> mp4_video_info_fd(int fd) {
  auto size = file_size(fd);
  if (!size) return std::nullopt;
  const auto top = mp4_boxes(fd, 0, *size);
  const Mp4Box* moov = first_of(top, "moov");
  if (!moov) return std::nullopt;
  const auto inside = mp4_boxes(fd, moov->payload, moov->end);
  const Mp4Box* mvhd = first_of(inside, "mvhd");
  if (!mvhd) return std::nullopt;
  auto version = read_u8_at(fd, mvhd->payload);
  if (!version) return std::nullopt;
  std::optional<std::uint32_t> timescale;
  std::optional<std::uint64_t> duration;
  if (*version == 1) {
    timescale = read_be_u32_at(fd, mvhd->payload + 20);
    duration = read_be_u64_at(fd, mvhd->payload + 24);
  } else {
    timescale = read_be_u32_at(fd, mvhd->payload + 12);
    if (auto d = read_be_u32_at(fd, mvhd->payload + 16)) duration = *d;
  }
  if (!timescale || !duration || *timescale == 0) return std::nullopt;
  VideoInfo info;
  info.seconds = double(*duration) / double(*timescale);
  for (const auto& trak : inside) {
    if (trak.type != "trak") continue;
    const auto boxes = mp4_boxes(fd, trak.payload, trak.end);
    const Mp4Box* tkhd = first_of(boxes, "tkhd");
    if (!tkhd) continue;
    auto v = read_u8_at(fd, tkhd->payload);
    if (!v) continue;
    const std::uint64_t d = tkhd->payload + (*v == 1 ? 32 : 20);
    auto w = read_be_u32_at(fd, d + 56);
    auto h = read_be_u32_at(fd, d + 60);
    if (!w || !h) continue;
    if (*w >= 65536 && (*h >> 16) != 0) {
      info.width = *w >> 16;
      info.height = *h >> 16;
      break;
    }
  }
  return info;
}

std::optional<VideoInfo> mp4_video_info(const std::filesystem::path& path) {
  return with_file(path, [](int fd) { return mp4_video_info_fd(fd); });
}

std::optional<VideoInfo> gif_info_fd(int fd) {
  BufferedReader r(fd);
  unsigned char head[13];
  if (!r.read(head, 13) || std::memcmp(head, "GIF", 3) != 0) return std::nullopt;
  VideoInfo info;
  info.width = std::uint32_t(head[6]) | std::uint32_t(head[7]) << 8;
  info.height = std::uint32_t(head[8]) | std::uint32_t(head[9]) << 8;
  if (head[10] & 0x80) r.skip(3u << ((head[10] & 7) + 1));
  std::uint64_t delay = 0;
  std::uint64_t images = 0;
  for (;;) {
    unsigned char b;
    if (!r.byte(b)) return std::nullopt;
    if (b == 0x21) {
      unsigned char label;
      if (!r.byte(label)) return std::nullopt;
      if (label == 0xF9) {
        unsigned char gce[6];
        if (!r.read(gce, 6) || gce[0] != 4 || gce[5] != 0) return std::nullopt;
        delay += std::uint64_t(gce[2]) | std::uint64_t(gce[3]) << 8;
      } else if (!skip_sub_blocks(r)) {
        return std::nullopt;
      }
    } else if (b == 0x2C) {
      unsigned char desc[9];
      if (!r.read(desc, 9)) return std::nullopt;
      if (desc[8] & 0x80) r.skip(3u << ((desc[8] & 7) + 1));
      r.skip(1);  // the code size
      if (!skip_sub_blocks(r)) return std::nullopt;
      ++images;
    } else if (b == 0x3B) {
      if (images == 0) return std::nullopt;
      info.seconds = double(delay) / 100.0;
      return info;
    } else {
      return std::nullopt;
    }
  }
}

std::optional<VideoInfo> gif_info(const std::filesystem::path& path) {
  return with_file(path, [](int fd) { return gif_info_fd(fd); });
}

PngFacts read_png_facts_fd(int fd) {
  static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  PngFacts facts;
  unsigned char sig[8];
  if (!read_exact_at(fd, 0, sig, 8) || std::memcmp(sig, kSignature, 8) != 0) return facts;
  std::vector<std::string> types;
  bool ihdr = false;
  std::uint64_t pos = 8;
  for (int n = 0; n < kPngMaxChunks; ++n) {
    unsigned char head[8];
    if (!read_exact_at(fd, pos, head, 8)) break;
    const std::uint32_t length = be32(head);
    std::string type(reinterpret_cast<const char*>(head + 4), 4);
    types.push_back(type);
    if (type == "IDAT" || type == "IEND") break;
    const bool small = length <= kPngMaxChunkData;
    if (type == "IHDR" && length >= 8 && small) {
      unsigned char wh[8];
      if (read_exact_at(fd, pos + 8, wh, 8)) {
        facts.width = be32(wh);
        facts.height = be32(wh + 4);
        ihdr = true;
      }
    } else if ((type == "tEXt" || type == "iTXt" || type == "eXIf") && small) {
      std::string data(length, '\0');
      if (length == 0 || read_exact_at(fd, pos + 8, data.data(), length))
        facts.text_says_screenshot = facts.text_says_screenshot || contains_screenshot(data);
    }
    pos += 8 + std::uint64_t(length) + 4;
  }
  facts.readable = ihdr;
  facts.screenshot_layout = types.size() >= 3 && types[1] == "pHYs" && types[2] == "sRGB";
  return facts;
}

}  // namespace pravik::library
