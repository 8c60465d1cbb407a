// The folder picker (see save_dir_picker.h) and the folder recordings are saved to: the chosen one,
// else the desktop's videos folder, else "Videos" in the home folder.
#include "app/recording/save_dir_picker.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "shell/core/main_thread.h"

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

namespace {

struct Pick {
  std::promise<std::optional<fs::path>> answer;
  bool answered = false;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  pick->answered = true;
  pick->answer.set_value(chosen);
  delete pick;
  g_object_unref(dialog);
}

}  // namespace

Result<std::optional<fs::path>> pick_save_folder(const std::optional<fs::path>& start) {
  auto* pick = new Pick;
  auto future = pick->answer.get_future();
  std::optional<fs::path> from = start;
  bool posted = shell::post_to_main([pick, from] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    std::error_code ec;
    if (from && fs::is_directory(*from, ec))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), from->c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pick);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) {
    delete pick;
    return make_error("channel closed");
  }
  // The user takes as long as they like; nothing else waits on this task.
  return future.get();
}

}  // namespace pravik::recording
