// Writes small .tar.gz archives for the extraction tests, including entries a safe extractor
// must refuse (links, absolute paths, parent steps) and bombs that are small only on disk (long
// runs of zeros, sparse files, many entries).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pravik::testing {

struct TarEntry {
  std::string path;
  std::string data;
  enum Kind { file, dir, symlink, hardlink, zeros, sparse } kind = file;
  std::string link;        // target for links
  std::uint64_t size = 0;  // zeros: that many zero bytes; sparse: `data`, then a hole up to this size
};

inline void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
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
      case TarEntry::zeros:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, la_int64_t(e.size));
        break;
      case TarEntry::sparse:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, la_int64_t(e.size));
        archive_entry_sparse_add_entry(en, 0, la_int64_t(e.data.size()));
        break;
    }
    archive_write_header(a, en);
    if ((e.kind == TarEntry::file || e.kind == TarEntry::sparse) && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    if (e.kind == TarEntry::zeros) {
      const std::string block(1 << 20, '\0');
      for (std::uint64_t left = e.size; left > 0;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, block.size()));
        archive_write_data(a, block.data(), n);
        left -= n;
      }
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace pravik::testing
