// Resource folder lookup for start-up: the one definition lives with the application's folders.
#include "app/startup/resources.h"

#include "app/config/app_dirs.h"

namespace pravik::startup {

std::optional<std::filesystem::path> resource_dir() {
  return pravik::resource_dir();
}

}  // namespace pravik::startup
