// The library's page commands: the recordings listing and the recording file commands (open, show,
// delete, transcribe, save, copy, save an export elsewhere), and the screenshots listing with copy,
// edit, save and save-as. Every command that takes a path checks it first.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/commands/registry.h"
#include "base/result.h"

namespace pravik::library {

void register_library_commands(commands::CommandRegistry& r);

// Opens the annotation editor on a picture file; until one is set, `screenshots_edit` answers that
// the editor is not available.
void set_annotation_editor(std::function<Status(const std::filesystem::path& picture)> open);

// A file the library pages show ("/library-files/" + the percent-encoded absolute path): a
// recording that passes the recording check, or a PNG of the program's own folders or the save
// folder. Anything else is refused. The answer names the checked file (canonical) for the shell to
// stream, in parts when the page asks for ranges, rather than holding a recording in memory.
struct LibraryFile {
  std::filesystem::path file;
  std::string mime;
};
Result<LibraryFile> library_file(std::string_view encoded_path);

// Where the media player reads a recording from: the address of its percent-encoded path on the
// program's media server. Until one is set, `recording_player_url` answers that there is none and the
// pages read the recording through the page scheme.
void set_player_addresses(std::function<std::string(std::string_view encoded_path)> address);

// The percent-encoded form of a path, as `library_file` reads it.
std::string percent_encoded(std::string_view path);

// The copy step of save-as: nothing when both name the same file, else through "<to>.part".
Status export_copy_job(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pravik::library
