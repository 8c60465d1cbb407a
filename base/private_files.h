// The application data folder holds dictated text, the clipboard history, screenshots and
// recordings: only the user may read it. Folders are made 0700 and files 0600 (an executable bit
// the owner has is kept); what an earlier version left open is tightened at start-up.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/result.h"

namespace pravik {

// Makes the folder with every missing level, and takes group and other access from it (and from
// the levels made here). A link in its place is left as it is: it names where the user wants it.
Status make_private_folder(const std::filesystem::path& dir);

// Takes group and other access from one file, when it is a regular file of this user's.
void make_private_file(const std::filesystem::path& file);

// Takes group and other access from every folder and regular file under `dir`, `dir` too, without
// following links; gives how many were changed.
std::size_t tighten_private_tree(const std::filesystem::path& dir);

}  // namespace pravik
