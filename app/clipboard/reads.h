// What other subsystems read of the clipboard history without writing it: the library asks here
// for pinned clips' files, video clips' files and the image clips. "history.db" is opened read-only
// and never created; a file without the clips table has no clips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::clipboard {

// Every pinned clip's files, one a line in its `file_paths`. An error only when the store cannot
// be opened; a missing table, or a row that cannot be read, gives no files.
struct PinnedFiles {
  std::vector<std::string> files;
  std::optional<std::string> error;
};
PinnedFiles pinned_clip_files(const std::filesystem::path& history_db);

// The first file of each video clip, pinned first and then newest first, at most `limit`; nothing
// when the store cannot be read.
std::vector<std::filesystem::path> video_clip_files(const std::filesystem::path& history_db,
                                                    std::int64_t limit);

struct ImageClipRow {
  std::int64_t id = 0;
  std::string text;
  std::optional<std::string> source_name;
  bool pinned = false;
  std::optional<std::string> image_path;
  std::optional<std::string> thumb_path;
};
// The image clips in the panel's order; none when the file or its table is missing.
Result<std::vector<ImageClipRow>> image_clips(const std::filesystem::path& history_db);

}  // namespace pravik::clipboard
