// The library's desktop steps (see desktop.h): reveal and the save dialog through the shell's
// services; the XDG folders; and the page scheme added to the web engine's allowed media protocols, so that
// the library's pages can play recordings.
#include "app/library/desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

#include "base/log.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/dialogs/dialogs.h"
#include "shell/services/opener/opener.h"

namespace pravik::library {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> special_dir(GUserDirectory which, const char* fallback) {
  if (const char* d = g_get_user_special_dir(which); d && *d) return fs::path(d);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / fallback;
}

}  // namespace

void allow_media_from_page_scheme() {
  const char* now = g_getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS");
  std::string list = now ? now : "";
  std::string padded = "," + list + ",";
  if (padded.find(std::string(",") + shell::kPageScheme + ",") != std::string::npos) return;
  if (!list.empty()) list += ",";
  list += shell::kPageScheme;
  g_setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", list.c_str(), TRUE);
}

Status reveal_in_file_manager(const fs::path& file) {
  return shell::opener::show_in_file_manager(file);
}

Status open_in_default_app(const fs::path& file) {
  return shell::opener::open_path(file);
}

std::optional<fs::path> xdg_videos_folder() {
  return special_dir(G_USER_DIRECTORY_VIDEOS, "Videos");
}

Result<std::optional<fs::path>> ask_save_path(const SaveDialog& d) {
  return shell::dialogs::ask_save_path(
      {"", "", {{d.filter_name, {d.extension}}}, d.proposed_name, d.start_folder});
}

}  // namespace pravik::library
