// A fresh private folder under the system temporary folder ($TMPDIR or /tmp) for one test, removed
// with everything in it when the helper goes. Every test that needs a scratch folder takes one of
// these, so no run leaves folders behind.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pravik::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") {
    std::string pattern = (std::filesystem::temp_directory_path() / ("pravik-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("could not make a temporary folder: " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Tests take permissions away to provoke failures; give them back so everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    // A thread of the code under test may still be removing or writing a file in here; the
    // removal then stops part way (a file gone under it, a folder not yet empty), so it goes again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::filesystem::remove_all(path_, ec);
      if (!ec) break;
      ::usleep(10000);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace pravik::testing
