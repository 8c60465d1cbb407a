// Streaming tar.gz extraction on libarchive: the gzip decoder feeds the tar reader straight from
// the file, and every entry is checked before anything of it is written.
#include "app/models/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace pravik::models {
namespace {

std::string entry_problem(const std::string& name, mode_t type, bool hardlink, bool symlink) {
  if (name.empty()) return "an entry without a name";
  if (name.front() == '/') return fmt::format("the entry \"{}\" has an absolute path", name);
  fs::path p(name);
  for (const auto& part : p)
    if (part == "..") return fmt::format("the entry \"{}\" climbs out of the folder", name);
  if (hardlink || symlink || type == AE_IFLNK) return fmt::format("the entry \"{}\" is a link", name);
  if (type != AE_IFREG && type != AE_IFDIR)
    return fmt::format("the entry \"{}\" is not a file or folder", name);
  return {};
}

}  // namespace

Status extract_tar_gz(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return make_error("could not create an archive reader");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No permissions, owners or times from the archive (so no set-user-id bits), and the
  // library's own guards against links and escaping paths on top of the checks below.
  // (Entry names are checked below and then placed under the canonical target folder, so the
  // written paths are absolute by construction.)
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(dest, ec);
  if (ec) return make_error(ec.message());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
    return make_error(archive_error_string(in.get()) ? archive_error_string(in.get())
                                                     : "cannot open the archive");
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return make_error(archive_error_string(in.get()) ? archive_error_string(in.get())
                                                       : "the archive is damaged");
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    while (name.rfind("./", 0) == 0) name = name.substr(2);
    if (name.empty() || name == ".") continue;
    auto problem =
        entry_problem(name, archive_entry_filetype(entry), archive_entry_hardlink(entry) != nullptr,
                      archive_entry_symlink(entry) != nullptr);
    if (!problem.empty()) return make_error("refusing the archive: " + problem);
    const fs::path target = root / fs::path(name);
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return make_error(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                        : "cannot write an entry");
    if (archive_entry_filetype(entry) == AE_IFREG) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK)
          return make_error(archive_error_string(in.get()) ? archive_error_string(in.get())
                                                           : "the archive is damaged");
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return make_error(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                            : "cannot write a file");
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return make_error(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                        : "cannot finish an entry");
  }
  return {};
}

}  // namespace pravik::models
