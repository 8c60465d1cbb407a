// Small real video files for the library's tests, made once per test program with FFmpeg's test
// source, and the helpers to write crafted bytes and read what ffprobe says.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace pravik::library::fixtures {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// One made file per kind, shared by the tests of a program and removed at its end.
class Videos {
 public:
  // "mp4" (2 s, 320 x 240, H.264), "mp4b" (1.5 s, 640 x 360), "gif" (1 s, 10 frames).
  static const std::filesystem::path& get(const std::string& kind) {
    static Videos v;
    return v.files_.at(kind);
  }
  // ffprobe's format duration of a file.
  static double probed_seconds(const std::filesystem::path& p) {
    return std::atof(
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'").c_str());
  }

 private:
  Videos() : dir_("library-videos") {
    auto make = [&](const std::string& kind, const std::string& args, const std::string& name) {
      const auto out = dir_.path() / name;
      run("ffmpeg -v error -y " + args + " '" + out.string() + "' </dev/null");
      files_[kind] = out;
    };
    make(
        "mp4",
        "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast",
        "a.mp4");
    make("mp4b",
         "-f lavfi -i testsrc=size=640x360:rate=30:duration=1.5 -pix_fmt yuv420p -c:v libx264 -preset "
         "ultrafast",
         "b.mp4");
    make("gif", "-f lavfi -i testsrc=size=160x120:rate=10:duration=1", "c.gif");
  }
  pravik::testing::TempDir dir_;
  std::map<std::string, std::filesystem::path> files_;
};

}  // namespace pravik::library::fixtures
