// Whole-file replacement that never leaves a half-written file under the real name: the bytes go to
// a temporary file in the same folder, are flushed to disk, and the temporary file is renamed over
// the target.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace pravik {

// mode is used for a file that did not exist before; an existing file keeps its permission bits.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace pravik
