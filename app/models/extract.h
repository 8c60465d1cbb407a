// Unpacks a gzip-compressed tar archive into a folder. Only regular files and folders are
// written; links, devices, absolute paths and ".." steps make the whole archive refused, so
// nothing is ever written outside the target folder. The unpacked size and the number of entries
// are capped, so a small archive cannot fill the disk or the folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace pravik::models {

struct ExtractLimits {
  std::uint64_t max_bytes = 0;  // all file contents together, holes of sparse entries included
  std::uint64_t max_entries = 0;
};

// The caps for unpacking `archive` into `dest`: a few times what the model is said to need (or
// the archive's own size, when that is larger), and never more than the space free at `dest`.
ExtractLimits extract_limits_for(std::uint64_t model_bytes, const std::filesystem::path& archive,
                                 const std::filesystem::path& dest);

// Past a limit the archive is refused; what was written of it stays in `dest` for the caller to
// remove with the folder.
Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                      const ExtractLimits& limits);

}  // namespace pravik::models
