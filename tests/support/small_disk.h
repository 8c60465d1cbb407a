// A file system of its own for the full-disk tests: a small tmpfs mounted on a fresh folder (the
// tests run as root, as CI does) that a test fills to the last byte and empties again. Where no
// tmpfs can be mounted a test skips, except in CI, which can always mount one: there it fails.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/ci_skip.h"

namespace pravik::testing {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size = "4m") {
    std::string pattern = (std::filesystem::temp_directory_path() / "pravik-disk-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      why_ = std::strerror(errno);
      return;
    }
    path_ = pattern;
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      why_ = std::string("mount: ") + std::strerror(errno);
    else
      mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes filler files until not one more byte fits (tmpfs counts in pages, so the last file is
  // filled byte by byte).
  void fill() {
    for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)}) {
      const std::vector<char> zeros(chunk, 0);
      const std::filesystem::path file = path_ / (".filler-" + std::to_string(fillers_++));
      std::FILE* f = std::fopen(file.c_str(), "wb");
      if (!f) return;
      std::setvbuf(f, nullptr, _IONBF, 0);
      while (std::fwrite(zeros.data(), 1, chunk, f) == chunk) {
      }
      std::fclose(f);
    }
  }
  // Remounts the disk read-only: nobody, root included, can create anything on it then.
  bool make_read_only() {
    return mounted_ && ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                               nullptr) == 0;
  }
  void empty() {
    std::error_code ec;
    for (int i = 0; i < fillers_; ++i) std::filesystem::remove(path_ / (".filler-" + std::to_string(i)), ec);
    fillers_ = 0;
  }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
  int fillers_ = 0;
};

// Entries of a folder tree whose names show an unfinished write: temporary and partial files.
inline std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".filler-")) continue;
    if (name.find(".tmp-") != std::string::npos || name.find(".partial") != std::string::npos ||
        name.ends_with(".part") || name.ends_with(".new"))
      out.push_back(it->path().string());
  }
  return out;
}

}  // namespace pravik::testing

// Mounts the disk or leaves the test: skipped where no tmpfs can be mounted, failed in CI.
#define PRAVIK_NEED_SMALL_DISK(disk)                                                                \
  do {                                                                                              \
    if (!(disk).mounted()) PRAVIK_SKIP_UNLESS_CI("no tmpfs can be mounted here: " << (disk).why()); \
  } while (0)
