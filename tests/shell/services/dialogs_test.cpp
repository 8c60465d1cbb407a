// The save and folder choosers that native code asks from a worker thread (ask_save_path,
// ask_folder), on real GTK choosers on a virtual display: each opens in the start folder (the save
// chooser with the proposed name) and answers what was chosen there, nothing for a cancel, and
// leaves out a start folder that is not a folder; a folder chooser still open when the program
// quits is answered with nothing.
#include "shell/services/dialogs/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "shell/core/main_thread.h"
#include "support/temp_dir.h"

namespace pravik::shell::dialogs {
namespace {

namespace fs = std::filesystem;

bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// The chooser the request put on the screen, once it is shown.
GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  g_list_free(all);
  return found;
}

std::string text_of(gchar* owned) {
  std::string out = owned ? owned : "";
  g_free(owned);
  return out;
}

struct Answered {
  std::string folder;  // where the chooser opened
  std::string name;    // the name it proposed
  Result<std::optional<fs::path>> result = std::optional<fs::path>{};
};

// Asks from a worker as the card and the library do, and answers the chooser with `response`.
Answered ask_and_answer(const SaveRequest& request, int response) {
  auto asked = std::async(std::launch::async, [request] { return ask_save_path(request); });
  GtkFileChooser* chooser = nullptr;
  EXPECT_TRUE(spin_until([&] { return (chooser = shown_chooser()) != nullptr; })) << "no chooser was shown";
  Answered a;
  if (!chooser) return a;
  // The folder is set when the chooser has read it; the proposed name at once.
  spin_until([&] { return !text_of(gtk_file_chooser_get_current_folder(chooser)).empty(); });
  a.folder = text_of(gtk_file_chooser_get_current_folder(chooser));
  a.name = text_of(gtk_file_chooser_get_current_name(chooser));
  gtk_dialog_response(GTK_DIALOG(chooser), response);
  EXPECT_TRUE(spin_until([&] {
    return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the answer never came back";
  a.result = asked.get();
  // The chooser goes with its answer.
  spin_until([] { return shown_chooser() == nullptr; }, std::chrono::seconds(5));
  return a;
}

class SavePath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_main_thread();
  }
  pravik::testing::TempDir dir{"dialogs"};
};

TEST_F(SavePath, AnswersThePathChosenInTheStartFolder) {
  SaveRequest r;
  r.title = "Save the recording";
  r.filters = {{"MPEG-4 video", {"mp4"}}};
  r.proposed_name = "Recording 1.mp4";
  r.start_folder = dir.path();
  const Answered a = ask_and_answer(r, GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(fs::path(a.folder), dir.path());
  EXPECT_EQ(a.name, "Recording 1.mp4");
  ASSERT_TRUE(a.result.ok()) << a.result.message();
  ASSERT_TRUE(a.result.value().has_value());
  EXPECT_EQ(*a.result.value(), dir.path() / "Recording 1.mp4");
}

TEST_F(SavePath, AnswersNothingForACancel) {
  SaveRequest r;
  r.proposed_name = "Recording 2.mp4";
  r.start_folder = dir.path();
  const Answered a = ask_and_answer(r, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(a.result.ok()) << a.result.message();
  EXPECT_FALSE(a.result.value().has_value());
}

TEST_F(SavePath, LeavesOutAStartFolderThatIsNotAFolder) {
  const fs::path file = dir.path() / "not a folder";
  std::ofstream(file) << "x";
  SaveRequest r;
  r.proposed_name = "Recording 3.mp4";
  r.start_folder = file;
  const Answered a = ask_and_answer(r, GTK_RESPONSE_CANCEL);
  EXPECT_NE(fs::path(a.folder), file);
  EXPECT_EQ(a.name, "Recording 3.mp4");
}

// Asks for a folder from a worker as the recordings' settings do; `answer` ends the chooser.
template <class Answer>
Result<std::optional<fs::path>> ask_folder_and(const FolderRequest& request, std::string& shown_folder,
                                               Answer answer) {
  auto asked = std::async(std::launch::async, [request] { return ask_folder(request); });
  GtkFileChooser* chooser = nullptr;
  EXPECT_TRUE(spin_until([&] { return (chooser = shown_chooser()) != nullptr; })) << "no chooser was shown";
  if (!chooser) return make_error("no chooser");
  // A folder chooser given no usable start folder shows the recent places, which are no folder.
  std::error_code ec;
  if (request.start_folder && fs::is_directory(*request.start_folder, ec))
    spin_until([&] { return !text_of(gtk_file_chooser_get_current_folder(chooser)).empty(); });
  shown_folder = text_of(gtk_file_chooser_get_current_folder(chooser));
  answer(chooser);
  EXPECT_TRUE(spin_until([&] {
    return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the answer never came back";
  auto result = asked.get();
  if (shown_chooser()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  spin_until([] { return shown_chooser() == nullptr; }, std::chrono::seconds(5));
  return result;
}

using FolderPath = SavePath;

TEST_F(FolderPath, AnswersTheFolderChosenAndNothingForACancel) {
  const fs::path start = dir.path() / "recordings";
  fs::create_directories(start);
  std::string shown;
  auto chosen =
      ask_folder_and({"Choose where recordings are saved", "_Select", start}, shown,
                     [](GtkFileChooser* c) { gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT); });
  EXPECT_EQ(fs::path(shown), start);
  ASSERT_TRUE(chosen.ok()) << chosen.message();
  ASSERT_TRUE(chosen.value().has_value());
  EXPECT_EQ(*chosen.value(), start);

  auto cancelled =
      ask_folder_and({"Choose where recordings are saved", "_Select", start}, shown,
                     [](GtkFileChooser* c) { gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_FALSE(cancelled.value().has_value());
}

TEST_F(FolderPath, LeavesOutAStartFolderThatIsNotAFolderAndAnswersNothingAtQuit) {
  const fs::path file = dir.path() / "not a folder";
  std::ofstream(file) << "x";
  std::string shown;
  auto at_quit =
      ask_folder_and({"", "", file}, shown, [](GtkFileChooser*) { answer_open_folder_choosers(); });
  EXPECT_NE(fs::path(shown), file);
  ASSERT_TRUE(at_quit.ok()) << at_quit.message();
  EXPECT_FALSE(at_quit.value().has_value());
}

}  // namespace
}  // namespace pravik::shell::dialogs
