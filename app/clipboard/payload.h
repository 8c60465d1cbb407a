// Reading what other programs put on the clipboard: which targets carry what (text, a file list as
// "text/uri-list" or "x-special/gnome-copied-files", a picture), the marker targets of password
// managers that ask not to be recorded, the kind of a text (link, colour, code or plain text), the
// one-line preview of a clip, and the file names the history makes. Pure functions: the desktop's
// watcher (linux_desktop.h), the manager (service.h) and the fuzz target call them on outside input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/clipboard/clip_types.h"

namespace pravik::clipboard {

// One target of the clipboard owner with its data.
struct Offered {
  std::string target;
  std::string data;
};

// True when the owner marked the copy as secret or passing: "x-kde-passwordManagerHint" holding
// "secret", or one of the concealed and transient marker targets.
bool is_concealed(const std::vector<Offered>& items);

// The local paths of a "text/uri-list" (RFC 2483: CRLF or LF lines, "#" comments, percent-encoded
// "file:" URIs with an empty or "localhost" host). Other schemes and malformed lines are skipped;
// a path holding NUL is refused.
std::vector<std::string> parse_uri_list(std::string_view data);
// "x-special/gnome-copied-files": "copy" or "cut", then one URI a line.
std::vector<std::string> parse_gnome_copied_files(std::string_view data);
// A "file://" URI for a local path, percent-encoding what RFC 3986 does not allow in a path.
std::string file_uri(const std::string& path);

// The kind of a copied text: link (one URL), color (one CSS colour), code (lines that read like
// program text) or text.
ClipKind classify_text(std::string_view text);

// The summary of a text on one line: white space runs become one space, cut at `max_chars`
// characters (UTF-8 aware) with "…".
std::string preview_text(std::string_view text, std::size_t max_chars = 160);

// Each character that is not an ASCII letter, digit, "-" or "." becomes one "_" (a character
// outside ASCII too).
std::string safe_file_name(std::string_view text);

bool is_video_path(const std::filesystem::path& path);
bool is_image_path(const std::filesystem::path& path);

// What a clipboard offer holds, decided by the watcher from its targets: a files list wins over a
// picture, a picture over text.
struct Captured {
  ClipKind kind = ClipKind::text;
  std::string text;                // text-like clips
  std::vector<std::string> files;  // files and video
  std::string image_bytes;         // the picture as offered
  std::string image_target;        // "image/png", ...
};
// Nothing when the offer holds nothing the history keeps (or is concealed).
std::optional<Captured> capture_from_offer(const std::vector<Offered>& items);

// The plain text a copied recording carries: with its guide's "INDEX.md", two lines naming the
// recording and the guide; else with a transcript, the recording and the transcript; else the
// recording's path alone.
std::string recording_agent_text(const std::filesystem::path& recording);
// The recording's guide folder: the extension replaced by "agent" (a ".gif" gets ".agent" added).
std::filesystem::path guide_dir(const std::filesystem::path& recording);
// Where the transcript belongs: ".transcript.txt" in place of the extension (".gif" keeps its own).
std::filesystem::path transcript_path(const std::filesystem::path& recording);

}  // namespace pravik::clipboard
