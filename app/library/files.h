// The file rules of the recordings and screenshots library: which names are recordings, exports
// and pictures, how side files, transcripts and exports are tied to their recording, the date stamp
// the recorder names recordings with, the folders the library works in (`LibraryContext`) and the
// first free name a copy goes to. Pure functions over paths and the file system; nothing here keeps
// state. The recordings and screenshots libraries (recordings.h, screenshots.h), the library's
// commands and the card start from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::library {

namespace fs = std::filesystem;

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);
std::string utf8_lossy(std::string_view bytes);

// The text after the last "." of the file name, unless that "." begins the name.
std::optional<std::string> ending_of(const fs::path& p);
// The file name without "." and ending; the whole name when it has no ending; none without a name.
std::optional<std::string> stem_of(const fs::path& p);
bool ending_is_gif(const fs::path& p);  // exactly "gif" in any case

bool is_video_file(const fs::path& p);         // ending "gif" or "mp4" in any case
bool is_styled_export(std::string_view stem);  // "<stem>-styled", optionally "-<digits>"
bool is_export_file(const fs::path& p);        // a GIF or a styled stem
bool is_recording_picture(const fs::path& p);  // "*.png" without "closeup"
// True when "<p>.media/instant.txt" is not there: the recording was not made the Instant way.
bool lacks_instant_marker(const fs::path& p);

// Component by component, links not resolved, case kept ("a//b" is "a/b", a trailing "/" counts
// for nothing).
bool same_path(const fs::path& a, const fs::path& b);
bool parent_is(const fs::path& p, const fs::path& folder);

// "Recording-%Y-%m-%d-at-%H.%M.%S", the first 32 bytes of a stem the recorder named.
inline constexpr std::size_t kDateStampLength = 32;
struct DateStamp {
  std::tm time{};
  std::string rest;  // what follows the stamp in the stem
};
std::optional<DateStamp> date_stamp(std::string_view stem);
// The stamp as local time in Unix milliseconds: a time that comes twice takes the earlier instant,
// one that does not exist (the spring gap) gives none.
std::optional<std::int64_t> local_time_ms(const std::tm& time);

fs::path transcript_path(const fs::path& p);
std::optional<fs::path> existing_transcript_path(const fs::path& p);
fs::path guide_dir(const fs::path& p);

// The date stamp, a transcript file or a guide folder beside it.
bool looks_like_recording(const fs::path& p);
bool is_export_of(const fs::path& exported, const fs::path& recording);
// The folder's video files (not recursive), in listing order; unreadable entries are skipped.
std::vector<fs::path> video_files_in(const fs::path& folder);

// The wanted path when nothing is there, else "<stem>-2.<ext>", "-3", ... in the same folder.
fs::path first_free_path(const fs::path& wanted);

// Unix milliseconds of a file time, rounded down; none before the epoch.
std::optional<std::int64_t> unix_ms(std::int64_t seconds, std::int64_t nanoseconds);
// The file's modification time (following links); none when it cannot be read or is before 1970.
std::optional<std::int64_t> modified_ms(const fs::path& p);

struct LibraryContext {
  std::vector<std::string> pinned_files;
  std::optional<fs::path> recordings_folder;
  std::optional<std::uint32_t> instant_keep_days;
  std::optional<std::uint32_t> studio_keep_days;
  bool transcripts_possible = false;
};

}  // namespace pravik::library
