// Test recordings made at test time with ffmpeg's test sources (nothing binary is committed), in a
// private temporary folder removed when the fixture goes away.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "render/media.h"
#include "render/picture.h"

namespace pravik::render::testing {

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "render-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Largest channel difference between two pictures of one size, and the share of channel values off
// by more than 8.
inline std::pair<int, double> difference(const Picture& a, const Picture& b) {
  int worst = 0;
  long off = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      for (int c = 0; c < 4; ++c) {
        int d = std::abs(a.data()[y * a.stride() + x * 4 + c] - b.data()[y * b.stride() + x * 4 + c]);
        worst = std::max(worst, d);
        if (d > 8) ++off;
      }
  return {worst, double(off) / (a.width() * a.height() * 4.0)};
}

inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A testsrc recording with a sine tone, `seconds` long, at `fps`.
inline bool make_recording(const std::filesystem::path& path, int seconds, int width = 320, int height = 240,
                           int fps = 30, int tone = 1000) {
  std::string cmd =
      std::string(PRAVIK_FFMPEG) + " -nostdin -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
      std::to_string(height) + ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds) +
      " -f lavfi -i sine=frequency=" + std::to_string(tone) +
      ":sample_rate=48000:duration=" + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv444p -c:a aac -shortest '" + path.string() + "'";
  return run(cmd) == 0;
}

// Reads one line of ffprobe's answer for a stream entry, e.g. ("v:0", "r_frame_rate").
inline std::string probe(const std::filesystem::path& file, const std::string& stream,
                         const std::string& entry) {
  std::string cmd = std::string(PRAVIK_FFPROBE) + " -v error -select_streams " + stream + " -show_entries " +
                    entry + " -of default=noprint_wrappers=1:nokey=1 '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  auto nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl);
}

}  // namespace pravik::render::testing
