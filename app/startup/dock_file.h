// The keep-in-Dock file's reader, apart from the rest of the Dock rule so that a fuzzer can take it
// alone: the file comes from disk and may hold anything.
#pragma once

#include <string_view>

namespace pravik::startup {

inline constexpr const char* kDockFile = "brindlewave-dock.json";

// The preference as the file says; true for text that is not JSON and for a `keep` member that is
// missing, duplicated or not a boolean.
bool parse_keep_in_dock(std::string_view text);

}  // namespace pravik::startup
