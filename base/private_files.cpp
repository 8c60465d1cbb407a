// Owner-only folders and files for the application's private data; see private_files.h.
#include "base/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace pravik {

namespace fs = std::filesystem;

namespace {

// True when the entry was changed.
bool tighten(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return false;
  return ::chmod(p.c_str(), mode & ~mode_t(077)) == 0;
}

}  // namespace

Status make_private_folder(const fs::path& dir) {
  std::vector<fs::path> made;
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
    made.push_back(p);
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return make_error("Could not make the folder " + it->string() + ": " +
                        std::error_code(errno, std::generic_category()).message());
    (void)::chmod(it->c_str(), 0700);
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return make_error(dir.string() + " is not a folder");
  if (fs::is_symlink(dir, ec)) return {};
  (void)tighten(dir);
  return {};
}

void make_private_file(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)tighten(file);
}

std::size_t tighten_private_tree(const fs::path& dir) {
  std::size_t changed = tighten(dir) ? 1 : 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (tighten(it->path())) ++changed;
  return changed;
}

}  // namespace pravik
