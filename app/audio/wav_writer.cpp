// WAV writing and checking for dictation audio. Own code rather than a library, because the bytes
// on disk are fixed to the canonical 44-byte layout.
#include "app/audio/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/log.h"

namespace pravik::audio {

namespace {

constexpr std::string_view kTarget = log::app_target<"audio_toolkit::audio::utils">;
// Saved recordings are "vakro-<unix seconds>[-n].wav", as the ones saved by earlier versions are.
constexpr const char* kRecordingPrefix = "vakro-";

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

std::string errno_text(const std::string& what, const std::filesystem::path& p) {
  return what + " '" + p.string() + "': " + std::strerror(errno);
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int16_t float_to_pcm16(float s) {
  if (std::isnan(s)) return 0;
  double v = std::trunc(static_cast<double>(s) * 32767.0);
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

Status save_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  const uint64_t data_bytes64 = static_cast<uint64_t>(samples.size()) * 2;
  if (data_bytes64 > 0xFFFFFFFFull - 36) return make_error("the recording is too long for a WAV file");
  const auto data_bytes = static_cast<uint32_t>(data_bytes64);

  std::error_code ec;
  if (std::filesystem::exists(path, ec))
    return make_error("refusing to overwrite the existing file '" + path.string() + "'");
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".partial-XXXXXX")).string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return make_error(errno_text("Cannot create", path));
  const std::filesystem::path tmp = tmpl;

  auto fail = [&](std::string message) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(std::move(message));
  };

  uint8_t header[44];
  std::memcpy(header, "RIFF", 4);
  put32(header + 4, 36 + data_bytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);
  put16(header + 22, 1);
  put32(header + 24, 16000);
  put32(header + 28, 32000);
  put16(header + 32, 2);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, data_bytes);
  if (!write_all(fd, header, sizeof header)) return fail(errno_text("Cannot write", tmp));

  uint8_t buf[8192];
  size_t used = 0;
  for (float s : samples) {
    put16(buf + used, static_cast<uint16_t>(float_to_pcm16(s)));
    used += 2;
    if (used == sizeof buf) {
      if (!write_all(fd, buf, used)) return fail(errno_text("Cannot write", tmp));
      used = 0;
    }
  }
  if (used && !write_all(fd, buf, used)) return fail(errno_text("Cannot write", tmp));
  if (::fsync(fd) != 0) return fail(errno_text("Cannot flush", tmp));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return make_error(errno_text("Cannot close", tmp));
  }
  // Moves the complete file into place only if the name is still free.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    std::string message = errno == EEXIST ? "refusing to overwrite the existing file '" + path.string() + "'"
                                          : errno_text("Cannot move the finished file to", path);
    ::unlink(tmp.c_str());
    return make_error(message);
  }
  log::debug(kTarget, "Saved WAV file: \"{}\"", path.string());
  return {};
}

Status verify_wav(const std::filesystem::path& path, uint64_t expected_samples) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("Cannot open '" + path.string() + "': " + std::strerror(errno));
  uint8_t riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return make_error("'" + path.string() + "' is not a WAV file");
  uint16_t block_align = 0;
  for (;;) {
    uint8_t ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8))
      return make_error("'" + path.string() + "' has no data chunk");
    uint32_t size = get32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) return make_error("'" + path.string() + "' has a damaged format chunk");
      uint8_t fmt[16];
      if (!in.read(reinterpret_cast<char*>(fmt), 16))
        return make_error("'" + path.string() + "' is truncated");
      block_align = get16(fmt + 12);
      in.seekg(size - 16 + (size & 1), std::ios::cur);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (block_align == 0) return make_error("'" + path.string() + "' has no format chunk before its data");
      uint64_t actual = size / block_align;
      if (actual != expected_samples)
        return make_error("WAV sample count mismatch: expected " + std::to_string(expected_samples) +
                          ", got " + std::to_string(actual));
      return {};
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
}

Status ensure_recordings_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return make_error(errno_text("Cannot create the folder", dir));
  }
  if (!std::filesystem::is_directory(dir, ec)) return make_error("'" + dir.string() + "' is not a folder");
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::filesystem::path unused_recording_path(const std::filesystem::path& dir, int64_t unix_seconds) {
  std::error_code ec;
  auto p = dir / (kRecordingPrefix + std::to_string(unix_seconds) + ".wav");
  for (int n = 2; std::filesystem::exists(p, ec); ++n)
    p = dir / (kRecordingPrefix + std::to_string(unix_seconds) + "-" + std::to_string(n) + ".wav");
  return p;
}

Result<std::filesystem::path> save_recording_wav(const std::filesystem::path& dir, int64_t unix_seconds,
                                                 const std::vector<float>& samples) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = unused_recording_path(dir, unix_seconds);
    auto st = save_wav(p, samples);
    if (st) return p;
    // Another writer took the name between the check and the rename: pick the next one.
    if (st.message().rfind("refusing to overwrite", 0) != 0) return st.error();
  }
  return make_error("no unused recording name was found in '" + dir.string() + "'");
}

}  // namespace pravik::audio
