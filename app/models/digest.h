// File digests for download verification: SHA-256 (catalogue and large-file hashes) and the git
// blob SHA-1 the hub reports for small files kept without large-file storage.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace pravik::models {

// 64 lower-case hex digits of the file's SHA-256, read in 64 KiB blocks.
Result<std::string> sha256_file(const std::filesystem::path& path);
// 40 lower-case hex digits of SHA-1 over "blob {size}\0" followed by the file's bytes.
Result<std::string> git_blob_sha1_file(const std::filesystem::path& path);

bool is_lower_hex(const std::string& s, std::size_t length);

}  // namespace pravik::models
