// The library's reach into a Linux desktop: showing a file in the file manager and opening it (both
// the shell's opener), the default folder of recordings (XDG videos), the page scheme among the web
// view's media protocols, and the save dialog with one filter (the shell's save chooser, asked from
// the calling task, which waits for its one answer).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace pravik::library {

Status reveal_in_file_manager(const std::filesystem::path& file);
Status open_in_default_app(const std::filesystem::path& file);

std::optional<std::filesystem::path> xdg_videos_folder();

// Adds the page scheme to the protocols the web view's media player may play
// (WEBKIT_GST_ALLOWED_URI_PROTOCOLS), keeping any the environment names already. Call before the
// first web view is made.
void allow_media_from_page_scheme();

struct SaveDialog {
  std::string filter_name;
  std::string extension;  // without the dot
  std::string proposed_name;
  std::optional<std::filesystem::path> start_folder;
};
// The chosen file, none when cancelled, "channel closed" when no answer can come.
Result<std::optional<std::filesystem::path>> ask_save_path(const SaveDialog& d);

}  // namespace pravik::library
