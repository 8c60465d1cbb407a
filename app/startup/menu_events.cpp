// The menu ids and their actions (see menu_events.h).
#include "app/startup/menu_events.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kCaptureTarget = log::app_target<"brindlewave::capture::menu">;

void run(const std::function<void()>& f, std::string_view what) {
  if (f)
    f();
  else
    log::info(log::kAppTarget, "The menu item {} is not available in this build.", what);
}

}  // namespace

MenuActions& menu_actions() {
  static MenuActions actions;
  return actions;
}

void on_menu_event(const std::string& id, const MenuActions& a) {
  if (id == "quit") return run(a.quit, id);
  if (id == "open") return run(a.show_main_window, id);
  if (id == "cancel") return run(a.cancel, id);
  if (id == "unload_model") return run(a.unload_model, id);
  if (id == "check_updates") return run(a.check_updates, id);
  if (id == "copy_last_transcript") return run(a.copy_last_transcript, id);
  if (id == "update_open") return run(a.update_open, id);
  // The shortcut warning says "check the keyboard": Settings holds that check.
  if (id == "settings" || id == "feedback_open" || id == "feedback_help" || id == "secure_input_warning") {
    const std::string route = id == "feedback_open"   ? "feedback"
                              : id == "feedback_help" ? "help"
                                                      : "settings";
    return run(a.open_route ? std::function<void()>([&] { a.open_route(route); }) : nullptr, id);
  }
  constexpr std::string_view kModel = "model_select:";
  if (id.starts_with(kModel)) {
    const std::string model = id.substr(kModel.size());
    return run(a.select_model ? std::function<void()>([&] { a.select_model(model); }) : nullptr, id);
  }
  constexpr std::string_view kCapture = "capture_";
  if (!id.starts_with(kCapture)) return;
  const std::string_view rest = std::string_view(id).substr(kCapture.size());
  static constexpr std::array<std::pair<std::string_view, int>, 6> kKinds{{{"screenshot", 0},
                                                                           {"fullscreen", 1},
                                                                           {"window", 2},
                                                                           {"text", 3},
                                                                           {"annotate", 4},
                                                                           {"annotatescreen", 5}}};
  for (const auto& [word, kind] : kKinds) {
    if (rest == word) {
      const int k = kind;
      return run(a.start_capture ? std::function<void()>([&] { a.start_capture(k); }) : nullptr, id);
    }
  }
  if (rest == "video") return run(a.open_video_chooser, id);
  if (rest == "clipboard") return run(a.toggle_paste_panel, id);
  log::warn(kCaptureTarget, "No capture is called '{}'", rest);
}

}  // namespace pravik::startup
