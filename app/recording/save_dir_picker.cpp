// The folder picker (see save_dir_picker.h), which is the shell's folder chooser with the recordings'
// words, and the folder recordings are saved to: the chosen one, else the desktop's videos folder,
// else "Videos" in the home folder.
#include "app/recording/save_dir_picker.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "shell/services/dialogs/dialogs.h"

namespace pravik::recording {

namespace fs = std::filesystem;

std::optional<fs::path> recordings_save_dir(const VideoSettings& s) {
  if (s.save_dir) return fs::path(*s.save_dir);
  // The desktop's videos folder (XDG user directories), else "Videos" in the home folder.
  if (const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS); videos && *videos)
    return fs::path(videos) / "Pravik";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / "Videos" / "Pravik";
}

void cancel_open_pickers() {
  shell::dialogs::answer_open_folder_choosers();
}

Result<std::optional<fs::path>> pick_save_folder(const std::optional<fs::path>& start) {
  // Titled and labelled in the desktop's words: untitled, the window would bear the program's file
  // name and its button would read "Open"; Select keeps its own key apart from Cancel's.
  return shell::dialogs::ask_folder({"Choose where recordings are saved", "_Select", start});
}

}  // namespace pravik::recording
