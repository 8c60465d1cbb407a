// Streaming tar.gz extraction on libarchive: the gzip decoder feeds the tar reader straight from
// the file, and every entry is checked before anything of it is written. Sizes are counted from
// each entry's declared size and from the data as it arrives, so neither a lying header nor a
// sparse entry gets past the cap.
#include "app/models/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace pravik::models {
namespace {

// Model archives hold weights that barely compress; four times the model's size leaves room for
// any honest archive while a compression bomb (a thousand to one) is stopped early.
constexpr std::uint64_t kExpansion = 4;
// A model folder holds a handful of files, or one per tensor at the very most.
constexpr std::uint64_t kMaxEntries = 10000;

std::string mib(std::uint64_t bytes) {
  return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
}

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

ExtractLimits extract_limits_for(std::uint64_t model_bytes, const fs::path& archive, const fs::path& dest) {
  std::error_code ec;
  std::uint64_t base = model_bytes;
  if (auto size = fs::file_size(archive, ec); !ec) base = std::max<std::uint64_t>(base, size);
  ExtractLimits limits;
  limits.max_bytes = base > UINT64_MAX / kExpansion ? UINT64_MAX : base * kExpansion;
  if (auto space = fs::space(dest, ec); !ec) limits.max_bytes = std::min(limits.max_bytes, space.available);
  limits.max_entries = kMaxEntries;
  return limits;
}

Status extract_tar_gz(const fs::path& archive_path, const fs::path& dest, const ExtractLimits& limits) {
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
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;  // bytes of the entries finished so far
  auto too_large = [&] {
    return make_error(fmt::format("refusing the archive: it unpacks to more than {}", mib(limits.max_bytes)));
  };
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Every header counts, skipped ones too: reading a million of them takes time as well.
    if (++entries > limits.max_entries)
      return make_error(fmt::format("refusing the archive: it has more than {} entries", limits.max_entries));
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
    const std::uint64_t declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                       ? std::uint64_t(archive_entry_size(entry))
                                       : 0;
    if (declared > limits.max_bytes - unpacked) return too_large();
    const fs::path target = root / fs::path(name);
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return make_error(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                        : "cannot write an entry");
    std::uint64_t entry_bytes = declared;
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
        // The block ends at offset + size in the file; a sparse entry's holes count as written.
        if (offset < 0 || std::uint64_t(offset) > limits.max_bytes - unpacked ||
            size > limits.max_bytes - unpacked - std::uint64_t(offset))
          return too_large();
        entry_bytes = std::max<std::uint64_t>(entry_bytes, std::uint64_t(offset) + size);
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return make_error(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                            : "cannot write a file");
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return make_error(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                        : "cannot finish an entry");
    unpacked += entry_bytes;
  }
  return {};
}

}  // namespace pravik::models
