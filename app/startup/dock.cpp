// The keep-in-Dock preference and the Dock rule (see dock.h).
#include "app/startup/dock.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/config/app_dirs.h"
#include "app/settings/settings.h"
#include "app/startup/dock_file.h"
#include "app/startup/main_window.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "shell/core/main_thread.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::dock">;

std::mutex g_mutex;
std::optional<bool> g_cache;
std::atomic<bool> g_no_tray{false};

}  // namespace

bool load_keep_in_dock() {
  std::lock_guard l(g_mutex);
  if (g_cache) return *g_cache;
  bool keep = true;
  if (auto dir = app_data_dir()) {
    const auto path = *dir / kDockFile;
    if (auto text = read_placed_file(path, 64u << 10))
      keep = parse_keep_in_dock(*text);
    else if (text.error().message != kPlacedFileMissing)
      log::warn(kTarget, "The dock choice {} was not read ({}); the icon stays in the dock.", path.string(),
                text.error().message);
  }
  g_cache = keep;
  return keep;
}

void note_no_tray_flag(bool no_tray) {
  g_no_tray.store(no_tray);
}

bool no_tray_flag() {
  return g_no_tray.load();
}

void reset_keep_in_dock_cache() {
  std::lock_guard l(g_mutex);
  g_cache.reset();
}

Status set_keep_in_dock_in(const std::filesystem::path& folder, bool keep) {
  if (Status s = write_file_atomically(folder / kDockFile, keep ? R"({"keep":true})" : R"({"keep":false})");
      !s)
    return s;
  {
    std::lock_guard l(g_mutex);
    g_cache = keep;
  }
  refresh_dock_icon();
  return {};
}

Status set_keep_in_dock(bool keep) {
  auto dir = app_data_dir();
  if (!dir) return make_error("no folder for the app's data");
  return set_keep_in_dock_in(*dir, keep);
}

bool dock_icon_wanted(bool main_up, bool editor_up, bool tray_unusable, bool keep) {
  return main_up || editor_up || tray_unusable || keep;
}

void refresh_dock_icon() {
  const auto s = settings::load_settings();
  const bool keep = load_keep_in_dock();
  (void)shell::post_to_main([s, keep] {
    shell::Shell* sh = shell::Shell::current();
    bool main_up = false, editor_up = false, no_tray_flag = false;
    if (sh) {
      auto visible = sh->is_visible(kMainLabel);
      main_up = visible.ok() && *visible;
      for (const auto& label : sh->window_labels())
        if (label == "video_studio" || label.rfind("annotation_editor_", 0) == 0) editor_up = true;
    }
    no_tray_flag = g_no_tray.load();
    const bool wanted = dock_icon_wanted(main_up, editor_up, !s.show_tray_icon || no_tray_flag, keep);
    // No Dock on this system: the decision is only recorded.
    log::debug(kTarget, "The main window's taskbar entry would be {}", wanted ? "shown" : "hidden");
  });
}

void register_dock_commands(commands::CommandRegistry& r) {
  r.bind("get_keep_in_dock", [] { return load_keep_in_dock(); });
  r.bind("set_keep_in_dock", [](bool keep) { return set_keep_in_dock(keep); });
}

}  // namespace pravik::startup
