// Non-replacing moves and all-or-nothing copies for the rescue of damaged stores.
#include "app/settings/file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace pravik::settings {
namespace fs = std::filesystem;

std::string rescue_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return buf;
}

Status move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // File systems without the flag: a hard link fails if the name exists, atomically.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      e = errno;
      ::unlink(to.c_str());
    } else {
      e = errno;
    }
  }
  return make_error(std::strerror(e));
}

std::string unique_aside_name(const fs::path& folder, const std::string& base,
                              const std::vector<std::string>& suffixes) {
  for (int n = 1; n < 10000; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    bool free = true;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / name, ec))) free = false;
    for (const auto& s : suffixes)
      if (free && fs::exists(fs::symlink_status(folder / (name + s), ec))) free = false;
    if (free) return name;
  }
  return base;
}

Status copy_replacing(const fs::path& from, const fs::path& to, const fs::path& temp) {
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    fs::rename(temp, to, ec);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return make_error(ec.message());
  }
  return {};
}

}  // namespace pravik::settings
