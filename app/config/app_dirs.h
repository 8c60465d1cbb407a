// Where the application keeps its own files. Portable mode is settled once at start-up; after that
// every store asks app_data_dir(), which composes the path without creating or checking it.
#pragma once

#include <filesystem>
#include <optional>

#include "base/app_identity.h"
#include "base/result.h"

namespace pravik {

// Settles portable mode on first call (thread-safe, at most once) and returns the portable data
// folder, or nothing when the application is not portable.
const std::optional<std::filesystem::path>& portable_data_dir();

// True once portable_data_dir() has been settled (readers before that treat the app as not portable).
bool portable_mode_settled();

// The portable data folder when settled and present, else $XDG_DATA_HOME/com.pravik.desktop, falling
// back to $HOME/.local/share/com.pravik.desktop. Fails with "unknown path" when no home is known.
Result<std::filesystem::path> app_data_dir();

// Decides portable mode from the folder that holds the executable; exposed for tests.
std::optional<std::filesystem::path> detect_portable_mode_in(const std::filesystem::path& exe_dir);

// The folder that holds the running executable, when it can be found.
std::optional<std::filesystem::path> executable_dir();

// The shipped resources folder itself (the one holding "sounds/" and "models/"): $PRAVIK_RESOURCE_DIR
// when it names a folder, else "resources" beside the executable, the installed share folder, or the
// first folder above the executable that holds "resources". Every reader of resources asks here.
std::optional<std::filesystem::path> resource_dir();
// The same search from a given program folder, without the variable.
std::optional<std::filesystem::path> resource_dir_beside(const std::filesystem::path& program_dir);

}  // namespace pravik
