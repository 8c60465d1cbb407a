// Where the program's shipped resources (models, sounds, vocabularies) are: PRAVIK_RESOURCE_DIR
// when set, else "resources" beside the executable, else the installed share folder.
#pragma once

#include <filesystem>
#include <optional>

namespace pravik::startup {

std::optional<std::filesystem::path> resource_dir();

}  // namespace pravik::startup
