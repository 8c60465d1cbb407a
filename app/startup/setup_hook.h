// The setup hook's own decisions: how this launch came about (by hand or as a login item), whether
// the first-run set-up is still pending, the logging switches, the main window's size for the
// display, and whether the main window is shown at start. run.cpp calls these in the hook's order;
// they are kept apart from the shell so that tests can check each rule on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/app_settings.h"
#include "app/startup/cli_args.h"

namespace pravik::startup {

enum class LaunchKind : std::uint8_t { NotRead = 0, NoEvent = 1, ByHand = 2, LoginItem = 3 };

// The login item's entry starts the program with this variable set to "login-item"; it is read once
// and removed, so programs started from here do not inherit it.
inline constexpr const char* kLaunchedByVariable = "PRAVIK_LAUNCHED_BY";
inline constexpr const char* kLaunchedByLoginItem = "login-item";

// Reads and stores the launch kind (written once per process).
LaunchKind read_launch_kind();
LaunchKind launch_kind();
// The text after "This launch: ".
std::string_view launch_kind_text(LaunchKind kind);

// The set-up state file in the data folder: exactly "ended" (white space trimmed) means ended.
inline constexpr const char* kSetupStateFile = "setup-state";
// The marker holds one word; anything much longer is not the program's.
inline constexpr std::uint64_t kMaxSetupStateBytes = 4096;
// True while the first-run set-up has not ended; without a readable file, !onboarding_completed.
bool read_setup_state(const std::optional<std::filesystem::path>& data_dir, bool onboarding_completed);
// The process-wide flag the set-up flow swaps as it starts and ends.
std::atomic<bool>& setup_pending();

// True when the overlay style is not none (read by the microphone wait and the level meter).
std::atomic<bool>& overlay_enabled();

// --debug wins for this run only; otherwise the stored log level and debug switch.
struct LoggingSwitches {
  int file_log_level = 4;
  bool debug_logging = false;
};
LoggingSwitches logging_switches(const CliArgs& args, const settings::AppSettings& s);

// The main window's size and place for a display of the given logical bounds.
struct ScreenBounds {
  int x = 0, y = 0, width = 0, height = 0;
};
struct MainWindowGeometry {
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::optional<int> x, y;  // nothing: the desktop's own placement
};
MainWindowGeometry main_window_geometry(bool setup_pending, const std::optional<ScreenBounds>& screen);

// The main window as the user last left it outside the set-up ("main-window.json" in the data
// folder): frame position and content size in logical points, and whether it was maximised.
struct SavedWindow {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};
std::optional<SavedWindow> parse_saved_window(std::string_view text);
std::string saved_window_text(const SavedWindow& w);
// The fresh geometry with the saved size and place put back, when they still fit the display: the
// size is kept within the display and above the minimum, and the window is moved fully onto it. A
// saved window of which less than 100 by 100 points lies on the display is not used.
MainWindowGeometry restored_geometry(const MainWindowGeometry& fresh, const std::optional<SavedWindow>& saved,
                                     const std::optional<ScreenBounds>& screen);

// Where a window whose frame stands at w.x, w.y with a content of w.width by w.height goes when it
// is shown again: its frame (the content and a title bar of `title_bar` points) within the work area
// of its monitor, smaller when it does not fit, and moved fully into it.
SavedWindow fit_in_work_area(const SavedWindow& w, const ScreenBounds& area, int title_bar);

// The tray counts as usable unless --no-tray was given or the user switched the icon off; only with
// a usable tray may the main window stay hidden at start.
bool tray_usable(const CliArgs& args, const settings::AppSettings& s);
bool main_window_starts_hidden(const CliArgs& args, const settings::AppSettings& s, LaunchKind kind);

}  // namespace pravik::startup
