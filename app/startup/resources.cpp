// Resource folder lookup.
#include "app/startup/resources.h"

#include <cstdlib>

#include "app/config/app_dirs.h"

namespace fs = std::filesystem;

namespace pravik::startup {

std::optional<fs::path> resource_dir() {
  std::error_code ec;
  if (const char* env = std::getenv("PRAVIK_RESOURCE_DIR"); env && *env && fs::is_directory(env, ec)) {
    return fs::path(env);
  }
  if (auto exe = executable_dir()) {
    for (const fs::path& candidate : {*exe / "resources", *exe / ".." / "share" / "pravik" / "resources"}) {
      if (fs::is_directory(candidate, ec)) return fs::weakly_canonical(candidate, ec);
    }
  }
  return std::nullopt;
}

}  // namespace pravik::startup
