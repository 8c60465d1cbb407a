// The folder picker (see save_dir_picker.h) and the folder recordings are saved to: the chosen one,
// else the desktop's videos folder, else "Videos" in the home folder.
#include "app/recording/save_dir_picker.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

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
  bool answered = false;  // under g_picks_mutex
};

// The pickers on screen, so that quitting can answer them: a task still waiting for one would hold
// the program open after its windows are gone.
std::mutex g_picks_mutex;
std::vector<std::shared_ptr<Pick>> g_picks;

void answer(Pick& pick, std::optional<fs::path> chosen) {
  if (pick.answered) return;
  pick.answered = true;
  pick.answer.set_value(std::move(chosen));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* held = static_cast<std::shared_ptr<Pick>*>(data);
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  {
    std::lock_guard l(g_picks_mutex);
    answer(**held, std::move(chosen));
    std::erase(g_picks, *held);
  }
  delete held;
  g_object_unref(dialog);
}

}  // namespace

void cancel_open_pickers() {
  std::lock_guard l(g_picks_mutex);
  for (auto& pick : g_picks) answer(*pick, std::nullopt);
  g_picks.clear();
}

Result<std::optional<fs::path>> pick_save_folder(const std::optional<fs::path>& start) {
  auto pick = std::make_shared<Pick>();
  auto future = pick->answer.get_future();
  {
    std::lock_guard l(g_picks_mutex);
    g_picks.push_back(pick);
  }
  std::optional<fs::path> from = start;
  bool posted = shell::post_to_main([pick, from] {
    // Titled and labelled in the desktop's words: untitled, the window would bear the program's
    // file name and its button would read "Open"; Select keeps its own key apart from Cancel's.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Choose where recordings are saved", nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    std::error_code ec;
    if (from && fs::is_directory(*from, ec))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), from->c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Pick>(pick));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) {
    std::lock_guard l(g_picks_mutex);
    std::erase(g_picks, pick);
    return make_error("channel closed");
  }
  // The user takes as long as they like; nothing else waits on this task.
  return future.get();
}

}  // namespace pravik::recording
