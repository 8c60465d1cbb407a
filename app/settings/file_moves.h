// File moves that never overwrite: setting a damaged file aside must not replace an earlier one set
// aside in the same second, and copying a kept copy back must never leave half a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::settings {

// The local date and time as "%Y-%m-%d-%H%M%S", the stamp of set-aside files.
std::string rescue_stamp();

// Moves from to to; fails with EEXIST-style text when to exists (the move never replaces a file).
Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The first of base, base + "-2", base + "-3", ... for which none of the names made by appending
// each of suffixes exists. suffixes always includes "" implicitly.
std::string unique_aside_name(const std::filesystem::path& folder, const std::string& base,
                              const std::vector<std::string>& suffixes = {});

// Copies from over to through a temporary file beside to and one rename.
Status copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::filesystem::path& temp);

}  // namespace pravik::settings
