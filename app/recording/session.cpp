// The recording session's record, its lock, the bar state and the pure rules around them.
#include "app/recording/session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "app/commands/page_events.h"
#include "base/child_process.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::recording {

namespace {

constexpr std::string_view kVideo = log::app_target<"brindlewave::capture::video">;

std::mutex g_session_mutex;
RecordingSession g_session;
std::atomic<std::uint64_t> g_session_counter{1};
std::atomic<std::uint32_t> g_last_bar_height{0};
std::atomic<std::uint64_t> g_escape_pressed_at{0};

std::mutex g_hooks_mutex;
SessionHooks g_hooks;

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

}  // namespace

// --- Phase ---------------------------------------------------------------------------------------

std::string phase_name(Phase p) {
  return commands::EventWords<Phase>::kWords[static_cast<std::size_t>(p)];
}

std::string phase_log_name(Phase p) {
  std::string n = phase_name(p);
  n[0] = static_cast<char>(n[0] - 'a' + 'A');
  return n;
}

std::optional<Phase> phase_from(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(Phase::stopping); ++i)
    if (phase_name(static_cast<Phase>(i)) == name) return static_cast<Phase>(i);
  return std::nullopt;
}

// --- Targets -------------------------------------------------------------------------------------

namespace {

Result<std::uint32_t> read_u32(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return make_error(std::string("The target has no \"") + key + "\"");
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  return make_error(std::string("The target's \"") + key + "\" is not a whole number from 0 to 4294967295");
}

Result<double> read_number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return make_error(std::string("The target has no \"") + key + "\"");
  if (!it->is_number()) return make_error(std::string("The target's \"") + key + "\" is not a number");
  const double v = it->get<double>();
  if (!std::isfinite(v)) return make_error(std::string("The target's \"") + key + "\" is not a number");
  return v;
}

}  // namespace

Result<Target> read_target(const nlohmann::json& j) {
  if (!j.is_object()) return make_error("A target is an object");
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return make_error("The target has no \"kind\"");
  const std::string k = kind->get<std::string>();
  Target t;
  if (k == "screen") {
    auto d = read_u32(j, "display");
    if (!d) return d.error();
    t.kind = Target::Kind::screen;
    t.display = *d;
    return t;
  }
  if (k == "area") {
    auto d = read_u32(j, "display");
    if (!d) return d.error();
    t.kind = Target::Kind::area;
    t.display = *d;
    double* fields[] = {&t.x, &t.y, &t.width, &t.height};
    const char* keys[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      auto v = read_number(j, keys[i]);
      if (!v) return v.error();
      *fields[i] = *v;
    }
    return t;
  }
  if (k == "window") {
    auto id = read_u32(j, "id");
    if (!id) return id.error();
    t.kind = Target::Kind::window;
    t.id = *id;
    return t;
  }
  return make_error("No target is of the kind \"" + k + "\"");
}

void from_json(const nlohmann::json& j, Target& t) {
  auto read = read_target(j);
  if (!read) throw std::invalid_argument(read.message());
  t = *read;
}

nlohmann::json target_json(const Target& t) {
  switch (t.kind) {
    case Target::Kind::screen:
      return {{"kind", "screen"}, {"display", t.display}};
    case Target::Kind::area:
      return {{"kind", "area"}, {"display", t.display}, {"x", t.x},
              {"y", t.y},       {"width", t.width},     {"height", t.height}};
    case Target::Kind::window:
      return {{"kind", "window"}, {"id", t.id}};
  }
  return nullptr;
}

RecordTarget record_target(const Target& t) {
  RecordTarget r;
  r.kind = t.kind == Target::Kind::screen ? RecordTarget::Kind::screen
           : t.kind == Target::Kind::area ? RecordTarget::Kind::area
                                          : RecordTarget::Kind::window;
  r.display = t.display;
  r.x = t.x;
  r.y = t.y;
  r.width = t.width;
  r.height = t.height;
  r.window = t.id;
  return r;
}

TargetPlace locate_target(const Target& t, const Shareable& listing) {
  TargetPlace p;
  auto display = [&](std::uint32_t id) -> const Display* {
    for (const auto& d : listing.displays)
      if (d.id == id) return &d;
    return nullptr;
  };
  switch (t.kind) {
    case Target::Kind::screen:
      if (const Display* d = display(t.display)) p = {true, d->x, d->y, d->width, d->height, d->id};
      break;
    case Target::Kind::area:
      if (const Display* d = display(t.display)) p = {true, d->x + t.x, d->y + t.y, t.width, t.height, d->id};
      break;
    case Target::Kind::window: {
      if (listing.displays.empty()) break;
      for (const auto& w : listing.windows) {
        if (w.id != t.id) continue;
        const double cx = w.x + w.width / 2, cy = w.y + w.height / 2;
        std::uint32_t on = listing.displays.front().id;
        for (const auto& d : listing.displays) {
          if (d.x <= cx && cx < d.x + d.width && d.y <= cy && cy < d.y + d.height) {
            on = d.id;
            break;
          }
        }
        p = {true, w.x, w.y, w.width, w.height, on};
        break;
      }
      break;
    }
  }
  return p;
}

// --- Clock ---------------------------------------------------------------------------------------

std::uint64_t clock_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  const auto d = std::chrono::steady_clock::now() - origin;
  return d.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// --- Recorder processes --------------------------------------------------------------------------

void end_recorder_process(RecorderProcess p) {
  if (!p.exit_status && p.pid > 0) {
    int status = 0;
    const pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) {
      p.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (r == 0 && !p.told_to_discard && p.input) {
      p.input->send("discard");
      p.told_to_discard = true;
    }
  }
  if (p.input) p.input->close();
  if (p.exit_status || p.pid <= 0) return;
  // The reaper: no ended recorder stays behind as a zombie, and the caller never waits.
  (void)try_detach_thread("the recorder's end", [pid = p.pid] { (void)wait_for_child(pid); });
}

// --- The session ---------------------------------------------------------------------------------

std::mutex& session_mutex() {
  return g_session_mutex;
}
RecordingSession& session_locked() {
  return g_session;
}

void reset_session_locked(RecordingSession& s) {
  if (s.recorder) {
    end_recorder_process(std::move(*s.recorder));
    s.recorder.reset();
  }
  const std::uint64_t number = s.session_number;
  s = RecordingSession{};
  s.session_number = number;
}

void send_recorder_command_locked(RecordingSession& s, const std::string& command) {
  if (s.recorder && s.recorder->input) s.recorder->input->send(command);
}

Phase video_phase() {
  std::lock_guard l(g_session_mutex);
  return g_session.phase;
}

void set_video_phase(Phase p) {
  std::lock_guard l(g_session_mutex);
  g_session.phase = p;
}

std::uint64_t take_session_number() {
  return g_session_counter.fetch_add(1);
}

// --- Bar state -----------------------------------------------------------------------------------

nlohmann::ordered_json bar_state_json(const BarState& b) {
  return commands::event_payload<BarState, nlohmann::ordered_json>(b);
}

BarState build_bar_state_from(const RecordingSession& s, std::uint64_t now) {
  BarState b;
  if (s.restarting)
    b.warning = BarWarning{WarningKind::restarting};
  else if (s.recovered && since(now, s.recovered_at_ms) < 8000)
    b.warning = BarWarning{WarningKind::recovered, s.missing_seconds};
  else if (s.mic_silent)
    b.warning = BarWarning{WarningKind::mic_silent};
  else if (s.low_disk)
    b.warning = BarWarning{WarningKind::low_disk};
  else if (s.started_notice && since(now, s.started_at_ms) < 2500)
    b.warning = BarWarning{WarningKind::started};
  b.elapsed_ms = (s.segment_running ? since(now, s.segment_started_ms) : 0) + s.recorded_before_ms;
  b.phase = s.phase;
  b.takes = {s.takes_count, s.last_take_seconds};
  b.resuming = s.resuming;
  const std::uint64_t esc = g_escape_pressed_at.load();
  b.escaping = esc != 0 && since(now, esc) < 5000;
  return b;
}

BarState build_bar_state() {
  BarState b;
  {
    std::lock_guard l(g_session_mutex);
    b = build_bar_state_from(g_session, clock_ms());
  }
  // The ink's own lock is taken only after the session lock is released.
  auto hooks = session_hooks();
  if (hooks.ink_state) b.ink = hooks.ink_state();
  return b;
}

std::uint32_t bar_panel_height(const BarState& b) {
  std::uint32_t h = 36;
  if (b.warning) h += b.warning->kind == WarningKind::started ? 40 : 72;
  if (b.ink.explain) h += 52;
  if (b.phase == Phase::paused && b.takes.count > 0 && !b.resuming) h += 52;
  return h;
}

void emit_bar_state() {
  const BarState state = build_bar_state();
  const std::uint32_t height = bar_panel_height(state);
  const std::uint32_t old = g_last_bar_height.exchange(height);
  auto hooks = session_hooks();
  auto resize = [&] {
    if (!hooks.resize_bar) return;
    bool found;
    std::uint32_t display;
    {
      std::lock_guard l(g_session_mutex);
      found = g_session.place.found;
      display = g_session.place.display;
    }
    hooks.resize_bar(found, display, height);
  };
  // Growing before the page draws, shrinking after, so the page never draws into too small a window.
  if (height > old) resize();
  (void)commands::emit_to<commands::ev::VideoBarState>("video_bar", state);
  if (height < old) resize();
}

void remember_bar_height(std::uint32_t height) {
  g_last_bar_height.store(height);
}

void note_escape_press() {
  std::uint64_t now = clock_ms();
  g_escape_pressed_at.store(now == 0 ? 1 : now);
}
void clear_escape_press() {
  g_escape_pressed_at.store(0);
}

// --- Geometry ------------------------------------------------------------------------------------

std::pair<double, double> bar_body_position(const Rect& target, const Rect& bounds,
                                            const std::optional<Rect>& screen_frame,
                                            std::optional<std::pair<double, double>> remembered,
                                            bool is_area) {
  if (remembered && screen_frame) {
    const Rect& s = *screen_frame;
    const auto [px, py] = *remembered;
    auto inside_x = [&](double v) { return s.x <= v && v < s.x + s.width; };
    auto inside_y = [&](double v) { return s.y <= v && v < s.y + s.height; };
    bool fits = inside_x(px) && inside_y(py) && inside_y(py + kBarBody - 1) && inside_x(px + kBarWidth - 1);
    if (fits && is_area) {
      const bool overlaps = px < target.x + target.width && target.x < px + kBarWidth &&
                            py < target.y + target.height && target.y < py + kBarBody;
      fits = !overlaps;
    }
    if (fits) return {px, py};
  }
  const double right = std::max(bounds.x + bounds.width - kBarWidth, bounds.x);
  double x = target.x + (target.width - kBarWidth) / 2;
  x = std::min(std::max(x, bounds.x), right);
  const double bottom = target.y + target.height;
  const double bounds_bottom = bounds.y + bounds.height;
  double y;
  if (bottom + kBarGap + kBarBody <= bounds_bottom)
    y = bottom + kBarGap;
  else if (target.y - kBarGap - kBarBody >= bounds.y)
    y = target.y - kBarGap - kBarBody;
  else
    y = std::max(std::min(bottom, bounds_bottom) - kBarBody - kBarGap, bounds.y);
  return {x, y};
}

Rect countdown_frame(const Rect& target, const Rect& bounds) {
  auto clamp = [](double v, double lo, double hi) { return std::min(std::max(v, lo), std::max(hi, lo)); };
  const double x = clamp(target.x + (target.width - kCountdownWidth) / 2, bounds.x,
                         bounds.x + bounds.width - kCountdownWidth);
  const double y = clamp(target.y + (target.height - kCountdownHeight) / 2, bounds.y,
                         bounds.y + bounds.height - kCountdownHeight);
  return {x, y, kCountdownWidth, kCountdownHeight};
}

// --- Sound timing --------------------------------------------------------------------------------

bool names_a_device(const std::optional<std::string>& selected) {
  if (!selected) return false;
  std::string lower = *selected;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : char(c); });
  return lower != "default";
}

std::chrono::milliseconds sound_delay(const OutputFacts& output, const std::optional<std::string>& selected) {
  const std::uint32_t latency = output.found ? output.latency_ms : 0;
  const std::uint32_t floor = output.found && output.bluetooth ? 250 : 60;
  const std::uint32_t extra = names_a_device(selected) ? 100 : 0;
  const std::uint32_t body = std::min<std::uint32_t>(std::max(floor, latency) + extra, 400);
  return std::chrono::milliseconds(body + 270);
}

// --- Stopping ------------------------------------------------------------------------------------

std::chrono::seconds watchdog_wait(bool dropped_any, std::uint64_t recorded_ms) {
  if (!dropped_any) return std::chrono::seconds(15);
  return std::chrono::seconds(45 + recorded_ms / 10000);
}

// --- Sounds --------------------------------------------------------------------------------------

std::string event_sound_resource(EventSound kind) {
  return std::string(capture::sound_resource_name(kind));
}

void play_event_sound(EventSound kind) {
  auto hooks = session_hooks();
  // Never into a recording: only while nothing or the chooser is under way.
  if (video_phase() > Phase::choosing) return;
  if (hooks.dictation_recording && hooks.dictation_recording()) return;
  if (hooks.audio_feedback_on && !hooks.audio_feedback_on()) return;
  if (hooks.play_event_sound) hooks.play_event_sound(kind);
  (void)kVideo;
}

// --- Hooks ---------------------------------------------------------------------------------------

void set_session_hooks(SessionHooks hooks) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

SessionHooks session_hooks() {
  std::lock_guard l(g_hooks_mutex);
  return g_hooks;
}

}  // namespace pravik::recording
