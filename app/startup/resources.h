// Where the program's shipped resources (models, sounds, vocabularies) are; see pravik::resource_dir.
#pragma once

#include <filesystem>
#include <optional>

namespace pravik::startup {

std::optional<std::filesystem::path> resource_dir();

}  // namespace pravik::startup
