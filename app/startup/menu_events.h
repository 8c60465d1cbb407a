// The menu callback: what each menu item id of the menu-bar icon's menu does. The tray builds the
// items; this file only answers their ids. Actions of subsystems that are not in the program yet
// (captures, the paste panel, the video chooser, the model switch) arrive through MenuActions.
#pragma once

#include <functional>
#include <string>

namespace pravik::startup {

struct MenuActions {
  std::function<void()> quit;
  std::function<void()> show_main_window;
  std::function<void()> cancel;
  std::function<void()> unload_model;
  std::function<void()> check_updates;
  std::function<void()> copy_last_transcript;
  std::function<void(const std::string& route)> open_route;
  std::function<void()> update_open;
  std::function<void(const std::string& model_id)> select_model;
  // Capture kinds as the capture module numbers them: screenshot 0 .. annotate screen 5.
  std::function<void(int kind)> start_capture;
  std::function<void()> open_video_chooser;
  std::function<void()> toggle_paste_panel;
};

// Runs the action of one menu item id; ids outside the table are ignored.
void on_menu_event(const std::string& id, const MenuActions& actions);

// The program's own actions, filled by start-up; the tray calls on_menu_event(id, menu_actions()).
MenuActions& menu_actions();

}  // namespace pravik::startup
