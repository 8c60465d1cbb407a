// Writes small .tar.gz archives for the extraction tests, including entries a safe extractor
// must refuse (links, absolute paths, parent steps).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pravik::testing {

struct TarEntry {
  std::string path;
  std::string data;
  enum Kind { file, dir, symlink, hardlink } kind = file;
  std::string link;  // target for links
};

inline void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, la_int64_t(e.data.size()));
        break;
      case TarEntry::dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case TarEntry::hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
    }
    archive_write_header(a, en);
    if (e.kind == TarEntry::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace pravik::testing
