// The files beside a recording that the editor reads: the media folder "<recording>.media" and its
// markers and copies, the timed words of "words.json", the camera place of "camera.json", and the
// caption lines cut from the words. Every side path is formed by appending to the recording path's
// text; nothing here fails towards its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/transcript/words.h"
#include "base/result.h"

namespace pravik::studio {

namespace fs = std::filesystem;

// The marker's fixed text: readers look only at whether the file exists.
inline constexpr const char* kCameraFilmedText =
    "The person recording is filmed in the recording's own picture, as their picture was on screen. A "
    "Studio recording's editor and agent guide work from clean.mp4, which leaves them out. An Instant one "
    "has no clean.mp4: its guide leaves out the box the picture was in (\"camera\" in the events file).\n";

// The transcript's timed word, read from the words file by the transcript's one reader.
using transcript::TimedWord;

struct CaptionWord {
  std::string text;
  double start = 0;  // seconds
  bool operator==(const CaptionWord&) const = default;
};

struct CaptionLine {
  double start = 0, end = 0;
  std::vector<CaptionWord> words;
  bool operator==(const CaptionLine&) const = default;
};

struct CameraPlace {
  double x = 0, y = 0, size = 0;
  std::string shape;
  bool operator==(const CameraPlace&) const = default;
};

fs::path media_dir(const fs::path& recording);
// Whether a path's metadata can be read (links followed); any error counts as absent.
bool exists_quietly(const fs::path& path);

void camera_filmed_marker(const fs::path& recording);
bool camera_filmed_marker_exists(const fs::path& recording);
std::optional<fs::path> clean_copy_path(const fs::path& recording);
std::optional<fs::path> camera_video_path(const fs::path& recording);
std::optional<fs::path> system_sound_path(const fs::path& recording);
bool is_instant_recording(const fs::path& recording);
// The camera's own video when a bubble can be shown: it exists and, when the camera was filmed into
// the picture, a clean copy exists too (otherwise the person would be shown twice).
std::optional<fs::path> bubble_camera_path(const fs::path& recording);

// The recording's timed words in file order; empty when the file is missing or does not match its
// layout (version 2: [start, end or null, text]; version 1: [start, text]).
using transcript::read_words_text;
std::vector<TimedWord> read_words_file(const fs::path& recording);

// Lines of about six words, never across a pause of 1.5 s, avoiding lines that end on a small
// joining word or leave one or two words stranded.
std::vector<CaptionLine> build_caption_lines(const std::vector<TimedWord>& words);

// "camera.json" of the media folder as an object or a four-element array; none on any fault.
std::optional<CameraPlace> read_camera_place_text(const std::string& text);
std::optional<CameraPlace> read_camera_place(const fs::path& recording);

// Component-by-component equality, so a repeated or trailing separator makes no difference.
bool same_path(const fs::path& a, const fs::path& b);

// The largest side file read (words, camera place, guide index, events): far above what a long
// recording writes.
inline constexpr std::uint64_t kMaxSideFileBytes = 64ull << 20;

// A side file whole; none when it is missing, not a regular file (a FIFO or a device is refused
// without waiting), a link, or larger than kMaxSideFileBytes.
std::optional<std::string> read_small_file(const fs::path& path);

// A path's bytes as text, each maximal invalid UTF-8 sequence replaced by one U+FFFD.
std::string collect_path_text(std::string_view bytes);
// Moves a file, making the destination's folders; a rename across volumes becomes copy and remove.
Status move_file(const fs::path& from, const fs::path& to);
// Moves one side file (a folder only by renaming); answers where it now is, or none without one.
std::optional<std::string> move_side_file(const std::string& from, const std::string& to);
struct MovedSideFiles {
  std::optional<std::string> events, edit, media;
};
// Moves "<recording>.events.json", ".edit.json" and ".media" along with a recording that moved.
MovedSideFiles recording_side_files(const fs::path& old_recording, const fs::path& new_recording);

}  // namespace pravik::studio
