// The one word that closing the main window leaves Pravik running: a desktop notification, or a
// small window of its own where no notification service answers or no tray icon shows (that window
// also offers to quit, the only way to quit without a tray). A marker in the data folder keeps it
// to the first close; main_window.cpp calls it from the close button.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace pravik::startup {

struct CloseNotice {
  std::string title, body;
};

// What the notice says: with a tray icon showing, where Pravik is opened and quit from; without
// one, how the window comes back.
CloseNotice close_notice_text(bool tray_shown);

// The marker's place in the data folder, and whether it says the notice was given.
std::filesystem::path close_notice_marker(const std::filesystem::path& data_dir);
bool close_notice_given(const std::filesystem::path& data_dir);

// Main thread, when the user has closed the main window: gives the notice unless it was given
// before. `quit` ends the program (the notice window's Quit button).
void tell_window_keeps_running(bool tray_shown, std::function<void()> quit);

}  // namespace pravik::startup
