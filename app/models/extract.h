// Unpacks a gzip-compressed tar archive into a folder. Only regular files and folders are
// written; links, devices, absolute paths and ".." steps make the whole archive refused, so
// nothing is ever written outside the target folder.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace pravik::models {

Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace pravik::models
