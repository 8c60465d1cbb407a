// The set-up's files, marks, layout, answers and page commands (see setup.h).
#include "app/setup/setup.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text_file.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"

namespace pravik::setup {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::onboarding">;
// Start-up reads the first; both stay beside the settings.
constexpr const char* kStateFile = "setup-state";
constexpr const char* kReplayFile = "setup-replay-step";
constexpr const char* kMainLabel = "main";

std::mutex g_hooks_mutex;
SetupHooks g_hooks;

SetupHooks hooks() {
  std::lock_guard l(g_hooks_mutex);
  return g_hooks;
}

std::mutex g_shot_mutex;
std::optional<std::filesystem::path> g_shot;

std::optional<std::filesystem::path> data_dir() {
  auto h = hooks();
  return h.data_dir ? h.data_dir() : std::nullopt;
}

void write_word(const std::filesystem::path& path, std::string_view word) {
  if (Status s = write_file_atomically(path, word, 0600); !s)
    log::warn(kTarget, "Could not write {}: {}", path.string(), s.message());
}

double round_half_away(double v) {
  return std::round(v);
}

// Lays the window out; the first operation that fails ends it with its text.
Status apply_layout(GtkWindow* w, bool setup_mode) {
  gtk_window_set_resizable(w, TRUE);
  if (setup_mode && gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw) {
    // Window managers that read the Motif hints take the maximise button away.
    gdk_window_set_functions(
        gw, setup_mode ? GdkWMFunction(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE)
                       : GDK_FUNC_ALL);
  }
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = nullptr;
  if (d && gw) m = gdk_display_get_monitor_at_window(d, gw);
  if (!m && d) m = gdk_display_get_primary_monitor(d);
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  std::optional<LayoutRect> area;
  if (m) {
    GdkRectangle a{};
    gdk_monitor_get_workarea(m, &a);
    area = LayoutRect{double(a.x), double(a.y), double(a.width), double(a.height)};
  }
  double title = 0;
  if (gw) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    const int inner = gdk_window_get_height(gw);
    title = std::max(0, frame.height - inner);
  }
  const Layout l = compute_layout(setup_mode, area, title);
  GdkGeometry hints{};
  hints.min_width = int(l.min_width);
  hints.min_height = int(l.min_height);
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_resize(w, int(l.width), int(l.height));
  if (l.has_monitor)
    gtk_window_move(w, int(l.x), int(l.y));
  else
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  return {};
}

Status onboarding_window(const commands::CallingWindow& window, bool setup) {
  const auto h = hooks();
  const auto dir = data_dir();
  if (setup) {
    if (setup_needed(dir, h.onboarding_completed && h.onboarding_completed()))
      write_setup_state(dir, "started");
  } else {
    write_setup_state(dir, "ended");
    if (h.mark_usage_setup_ended) h.mark_usage_setup_ended();
    if (h.forget_finished_setup_download) h.forget_finished_setup_download();
  }
  const bool was_open = setup_open().exchange(setup);
  const bool was_layout = setup_layout().exchange(setup);
  if (!setup) {
    if (h.arm_practice) h.arm_practice(0, false);
    if (h.drop_practice_story) h.drop_practice_story();
    if (!was_open && !was_layout) return {};
  }
  // This system has no per-program screen-recording grant; captures see the screen at once.
  log::info(kTarget, "Set-up window: {}; Screen Recording allowed for this run of Pravik: true", setup);
  auto done = shell::run_on_main<Status>([label = window.label, setup]() -> Status {
    shell::Shell* s = shell::Shell::current();
    GtkWidget* w = s ? s->native_window(label) : nullptr;
    if (!w) return make_error("current webview is not a WebviewWindow");
    return apply_layout(GTK_WINDOW(w), setup);
  });
  if (!done) return make_error("The main thread did not answer");
  return *done;
}

Status copy_screenshot() {
  std::optional<std::filesystem::path> shot;
  {
    std::lock_guard l(g_shot_mutex);
    shot = g_shot;
  }
  const auto h = hooks();
  auto sound = [&](bool ok) {
    if (h.play_copy_sound) h.play_copy_sound(ok);
  };
  if (!shot || !h.copy_screenshot) {
    sound(false);
    return make_error("No screenshot to copy");
  }
  auto done = shell::run_on_main<Status>([&] { return h.copy_screenshot(*shot); }, std::chrono::seconds(5));
  Status outcome = done ? *done : Status(make_error("The main thread did not answer"));
  sound(bool(outcome));
  return outcome;
}

}  // namespace

bool setup_needed(const std::optional<std::filesystem::path>& dir, bool onboarding_completed) {
  if (dir) {
    if (auto text = read_text_file(*dir / kStateFile)) return trim_ascii_space(*text) != "ended";
  }
  return !onboarding_completed;
}

bool setup_has_ended(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return false;
  auto text = read_text_file(*dir / kStateFile);
  return text && trim_ascii_space(*text) == "ended";
}

void write_setup_state(const std::optional<std::filesystem::path>& dir, std::string_view word) {
  if (!dir) return;
  const auto path = *dir / kStateFile;
  if (auto text = read_text_file(path); text && trim_ascii_space(*text) == word) return;
  write_word(path, word);
}

void write_replay_step(const std::optional<std::filesystem::path>& dir, std::string_view step) {
  if (!dir) return;
  write_word(*dir / kReplayFile, step);
}

std::optional<std::string> take_replay_step(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::nullopt;
  const auto path = *dir / kReplayFile;
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::string step = trim_ascii_space(*text);
  if (step.empty()) return std::nullopt;
  return step;
}

std::atomic<bool>& setup_open() {
  static std::atomic<bool> open{false};
  return open;
}
std::atomic<bool>& setup_layout() {
  static std::atomic<bool> layout{false};
  return layout;
}

Layout compute_layout(bool setup_mode, const std::optional<LayoutRect>& area, double title_bar) {
  Layout l;
  l.maximisable = !setup_mode;
  const double cap_w = setup_mode ? 500 : 1000, cap_h = setup_mode ? 450 : 700;
  if (!area || area->width <= 0 || area->height <= 0) {
    l.has_monitor = false;
    l.min_width = cap_w;
    l.min_height = cap_h;
    l.width = setup_mode ? 1000 : 1400;
    l.height = setup_mode ? 720 : 900;
    return l;
  }
  double fw, fh;
  if (setup_mode) {
    fw = std::floor(std::min({std::max(0.8 * area->width, 752.0), 1440.0, area->width}));
    fh = std::floor(std::min({std::max(0.9 * area->height, 590.0), 1000.0, area->height}));
  } else {
    fw = std::floor(std::min(area->width, 1400.0));
    fh = std::floor(std::min(area->height, 900.0));
  }
  l.x = round_half_away(area->x + (area->width - fw) / 2);
  l.y = round_half_away(area->y + (area->height - fh) / 2);
  const double content_h = std::max(fh - std::max(title_bar, 0.0), 1.0);
  l.width = fw;
  l.height = content_h;
  l.min_width = std::min(fw, cap_w);
  l.min_height = std::min(std::min(fh, cap_h), content_h);
  return l;
}

std::optional<uint32_t> memory_gib(uint64_t bytes) {
  const uint64_t gib = bytes >> 30;
  if (gib > UINT32_MAX) return std::nullopt;
  return uint32_t(gib);
}

std::string drawing_mode(bool marker_keys, bool modifier_only_binding) {
  if (!marker_keys) return "off";
  return modifier_only_binding ? "hold" : "pen";
}

std::string device_permission_word(bool device_exists) {
  return device_exists ? "allowed" : "off";
}

Result<std::string> permission_pane(std::string_view kind) {
  if (kind == "microphone" || kind == "accessibility" || kind == "screen" || kind == "camera")
    return std::string(kind);
  return make_error("Unknown permission");
}

void emit_onboarding_dictation(uint32_t token, std::atomic<uint32_t>& awaited,
                               const std::atomic<uint32_t>& armed, const std::function<bool()>& page_listens,
                               const std::function<void(const commands::PracticeDictation&)>& emit) {
  if (token == 0) return;
  uint32_t expected = token;
  awaited.compare_exchange_strong(expected, 0);
  if (armed.load() != token) return;
  if (page_listens && !page_listens()) return;
  if (emit) emit(commands::PracticeDictation{token, "", std::nullopt});
}

void set_hooks(SetupHooks h) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(h);
}

void set_setup_screenshot(std::optional<std::filesystem::path> path) {
  std::lock_guard l(g_shot_mutex);
  g_shot = std::move(path);
}

bool is_frontmost_app() {
  if (!setup_open().load()) return false;
  const auto h = hooks();
  const bool front = h.main_window_focused && h.main_window_focused();
  log::info(kTarget, "Set-up is open and Pravik is {}: this is {}", front ? "in front" : "behind another app",
            front ? "practice, not kept" : "kept");
  return front;
}

void register_setup_commands(commands::CommandRegistry& r) {
  r.bind("onboarding_window", &onboarding_window);
  r.bind("onboarding_ended", [] { return setup_has_ended(data_dir()); });
  r.bind("onboarding_restart", [](std::optional<std::string> step) {
    if (step) write_replay_step(data_dir(), *step);
    log::info(kTarget, "Set-up asked for a restart, for Screen Recording");
    if (auto h = hooks(); h.restart) h.restart();
  });
  r.bind("onboarding_take_replay_step", [] { return take_replay_step(data_dir()); });
  r.bind("onboarding_memory_gib", []() -> std::optional<uint32_t> {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::nullopt;
    return memory_gib(uint64_t(pages) * uint64_t(page));
  });
  r.bind("onboarding_drawing", [] {
    const auto h = hooks();
    return drawing_mode(h.marker_keys && h.marker_keys(),
                        h.modifier_only_binding && h.modifier_only_binding());
  });
  r.bind("onboarding_model", []() -> Result<nlohmann::json> {
    const auto h = hooks();
    if (!h.setup_model) return make_error("The models are not ready");
    return h.setup_model();
  });
  r.bind("onboarding_av_permission", [](bool camera) {
    const auto h = hooks();
    const auto& exists = camera ? h.camera_exists : h.microphone_exists;
    return device_permission_word(!exists || exists());
  });
  r.bind("onboarding_open_permission", [](std::string kind) -> Status {
    auto pane = permission_pane(kind);
    if (!pane) return pane.error();
    const auto h = hooks();
    if (!h.open_settings_place) return make_error("This system has no settings place for that permission");
    return h.open_settings_place(*pane);
  });
  r.bind("onboarding_practice", [](uint32_t token, bool cloud) {
    if (auto h = hooks(); h.arm_practice) h.arm_practice(token, cloud);
  });
  r.bind("onboarding_copy_screenshot", [] { return copy_screenshot(); });
  r.bind("onboarding_paste_practice", [](uint32_t token) -> Status {
    const auto h = hooks();
    if (!h.paste_practice) return make_error("This program cannot paste here");
    return h.paste_practice(token);
  });
}

}  // namespace pravik::setup
