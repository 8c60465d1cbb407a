// Backdrop pictures: the desktop's own pictures offered as wallpapers (the "backgrounds" folders of
// the XDG data folders, the current desktop picture first), each with a 240-pixel-wide JPEG made once
// into the cache, and sized JPEG copies of a backdrop picture for the pages to draw. Pictures are
// decoded and written by gdk-pixbuf; every copy is written to a part file of its own and renamed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::studio {

namespace fs = std::filesystem;

struct StudioWallpaper {
  std::string name, path, thumb;
};

// The ending after the last dot, lower-cased; a name whose only dot is its first character has none.
std::string picture_ending(const fs::path& path);
bool is_picture_file(const fs::path& path);
// The file's first bytes say it is a JPEG, PNG, TIFF or HEIF picture.
bool has_picture_magic(const fs::path& path);

std::string cleaned_stem(const fs::path& path);
std::string wallpaper_thumbnail_name(const fs::path& picture, std::uint64_t bytes);
bool wallpaper_name_order(const fs::path& a, const fs::path& b);
std::uint32_t rounded_backdrop_size(std::uint32_t longest);
std::uint64_t siphash13(std::string_view data);

// Makes or reuses the thumbnail of one picture in `thumbs`; none when it cannot be made.
std::optional<fs::path> make_wallpaper_thumbnail(const fs::path& pictures, const fs::path& thumbs,
                                                 const fs::path& picture);

// The folders to list, and the current desktop picture when the desktop's settings name one.
std::vector<fs::path> wallpaper_folders();
std::optional<fs::path> current_desktop_picture();

std::vector<StudioWallpaper> list_wallpapers(const std::vector<fs::path>& folders,
                                             const std::optional<fs::path>& current, const fs::path& cache);

// A JPEG copy whose longer side is the rounded size, in `folder`; "No picture to draw at <file>".
Result<std::string> sized_backdrop(const fs::path& file, const fs::path& folder, std::uint32_t longest);

// The JPEG a page asks for at "/backdrop-files/" and the file's path as UTF-8 in hexadecimal: only
// a thumbnail or sized copy these commands made, directly inside the cache's "wallpapers" or
// "backdrops" folder, is served; anything else is "No such picture".
Result<fs::path> backdrop_page_file(std::string_view rest, const fs::path& cache);

// The per-user cache folder of the application ($XDG_CACHE_HOME or ~/.cache, then its identifier).
Result<fs::path> app_cache_dir();

}  // namespace pravik::studio
