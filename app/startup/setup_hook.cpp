// The setup hook's rules (see setup_hook.h). Nothing here touches a window: run.cpp applies them.
#include "app/startup/setup_hook.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/log.h"
#include "base/placed_file.h"

namespace pravik::startup {
namespace {

std::atomic<std::uint8_t> g_launch_kind{static_cast<std::uint8_t>(LaunchKind::NotRead)};

std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

int round_half_away(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

LaunchKind read_launch_kind() {
  // Linux has no launch event; the login item's entry marks its launches in the environment.
  const char* by = std::getenv(kLaunchedByVariable);
  LaunchKind kind = LaunchKind::NoEvent;
  if (by) {
    kind = std::string_view(by) == kLaunchedByLoginItem ? LaunchKind::LoginItem : LaunchKind::ByHand;
    ::unsetenv(kLaunchedByVariable);
  }
  g_launch_kind.store(static_cast<std::uint8_t>(kind));
  return kind;
}

LaunchKind launch_kind() {
  return static_cast<LaunchKind>(g_launch_kind.load());
}

std::string_view launch_kind_text(LaunchKind kind) {
  switch (kind) {
    case LaunchKind::NotRead:
      return "how it was opened was not read, so treated as opened by hand";
    case LaunchKind::NoEvent:
      return "no launch event to read, so treated as opened by hand";
    case LaunchKind::ByHand:
      return "opened by hand";
    case LaunchKind::LoginItem:
      return "the Mac opened Pravik at login, so no window";
  }
  return "opened by hand";
}

bool read_setup_state(const std::optional<std::filesystem::path>& data_dir, bool onboarding_completed) {
  if (data_dir) {
    // Read on the main thread before any window: a FIFO or a link to a device put in its place must
    // neither stall the start nor fill memory, so it goes through the placed-file reader.
    const auto path = *data_dir / kSetupStateFile;
    auto text = read_placed_file(path, kMaxSetupStateBytes);
    if (text) return trim(*text) != "ended";
    if (text.error().message != kPlacedFileMissing)
      log::warn(log::app_target<"startup">,
                "The setup marker {} was not read ({}); the settings decide instead.", path.string(),
                text.error().message);
  }
  return !onboarding_completed;
}

std::atomic<bool>& setup_pending() {
  static std::atomic<bool> pending{false};
  return pending;
}

std::atomic<bool>& overlay_enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

LoggingSwitches logging_switches(const CliArgs& args, const settings::AppSettings& s) {
  if (args.debug) return {5, true};
  // The stored order is trace..error; the file level runs the other way (error 1 .. trace 5).
  return {5 - static_cast<int>(s.log_level), s.debug_mode};
}

MainWindowGeometry main_window_geometry(bool pending, const std::optional<ScreenBounds>& screen) {
  MainWindowGeometry g;
  if (!screen || screen->width <= 0 || screen->height <= 0) {
    if (pending) {
      g = {1000, 720, 500, 450, std::nullopt, std::nullopt};
    } else {
      g = {1400, 900, 1000, 700, std::nullopt, std::nullopt};
    }
    return g;
  }
  const double sw = screen->width, sh = screen->height;
  double w = 0, h = 0;
  if (pending) {
    w = std::min(std::min(std::max(0.8 * sw, 752.0), 1440.0), sw);
    h = std::min(std::min(std::max(0.9 * sh, 590.0), 1000.0), sh);
  } else {
    w = std::min(sw, 1400.0);
    h = std::min(sh, 900.0);
  }
  g.width = static_cast<int>(std::floor(w));
  g.height = static_cast<int>(std::floor(h));
  g.min_width = std::min(g.width, pending ? 500 : 1000);
  g.min_height = std::min(g.height, pending ? 450 : 700);
  g.x = screen->x + round_half_away((sw - g.width) / 2.0);
  g.y = screen->y + round_half_away((sh - g.height) / 2.0);
  return g;
}

std::optional<SavedWindow> parse_saved_window(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  SavedWindow w;
  for (auto [key, field] : {std::pair{"x", &w.x}, {"y", &w.y}, {"width", &w.width}, {"height", &w.height}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<int64_t>();
    if (v < -100000 || v > 100000) return std::nullopt;
    *field = static_cast<int>(v);
  }
  if (w.width <= 0 || w.height <= 0) return std::nullopt;
  auto m = j.find("maximized");
  w.maximized = m != j.end() && m->is_boolean() && m->get<bool>();
  return w;
}

std::string saved_window_text(const SavedWindow& w) {
  nlohmann::ordered_json j;
  j["x"] = w.x;
  j["y"] = w.y;
  j["width"] = w.width;
  j["height"] = w.height;
  j["maximized"] = w.maximized;
  return j.dump();
}

MainWindowGeometry restored_geometry(const MainWindowGeometry& fresh, const std::optional<SavedWindow>& saved,
                                     const std::optional<ScreenBounds>& screen) {
  if (!saved || !screen || screen->width <= 0 || screen->height <= 0) return fresh;
  const int seen_w =
      std::min(saved->x + saved->width, screen->x + screen->width) - std::max(saved->x, screen->x);
  const int seen_h =
      std::min(saved->y + saved->height, screen->y + screen->height) - std::max(saved->y, screen->y);
  if (seen_w < 100 || seen_h < 100) return fresh;
  MainWindowGeometry g = fresh;
  g.width = std::clamp(saved->width, std::min(fresh.min_width, screen->width), screen->width);
  g.height = std::clamp(saved->height, std::min(fresh.min_height, screen->height), screen->height);
  g.x = std::clamp(saved->x, screen->x, screen->x + screen->width - g.width);
  g.y = std::clamp(saved->y, screen->y, screen->y + screen->height - g.height);
  return g;
}

SavedWindow fit_in_work_area(const SavedWindow& w, const ScreenBounds& area, int title_bar) {
  if (area.width <= 0 || area.height <= 0) return w;
  SavedWindow out = w;
  const int title = std::clamp(title_bar, 0, std::max(0, area.height - 1));
  out.width = std::clamp(w.width, 1, area.width);
  out.height = std::clamp(w.height, 1, area.height - title);
  out.x = std::clamp(w.x, area.x, area.x + area.width - out.width);
  out.y = std::clamp(w.y, area.y, area.y + area.height - title - out.height);
  return out;
}

bool tray_usable(const CliArgs& args, const settings::AppSettings& s) {
  return !args.no_tray && s.show_tray_icon;
}

bool main_window_starts_hidden(const CliArgs& args, const settings::AppSettings& s, LaunchKind kind) {
  if (!tray_usable(args, s)) return false;
  return s.start_hidden || args.start_hidden || kind == LaunchKind::LoginItem;
}

}  // namespace pravik::startup
