// The ink of a recording; see ink.h. The watcher polls the keyboard and the pointer every 16 ms
// (XQueryKeymap, XQueryPointer): no event tap, and the key scan happens only while Alt is held and
// the marker is not yet decided. Locks are held only to copy or change InkState, never while the
// recorder, a window or the bar is called.
#include "app/recording/ink.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "base/log.h"
#include "base/tracked_threads.h"

#ifdef PRAVIK_INK_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool
#endif

namespace pravik::recording {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr std::string_view kInkTarget = log::app_target<"brindlewave::capture::video::ink">;

std::mutex g_hooks_mutex;
InkHooks g_hooks;
InkHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}
bool phase_recording() {
  auto h = hooks();
  return h.recording && h.recording();
}

// --- reading the keyboard and the pointer --------------------------------------------------------

struct InputSnapshot {
  bool option = false, other_modifier = false, other_key = false, left = false, any_button = false;
  int keys_down = 0, buttons_down = 0;  // for "went down since the last poll"
  std::array<unsigned char, 32> keymap{};
  unsigned buttons = 0;
  bool pointer_known = false;
  double x = 0, y = 0;
};

#ifdef PRAVIK_INK_X11
class X11Input {
 public:
  X11Input() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    for (KeySym k : {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}) mark(option_, k);
    for (KeySym k : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Super_L, XK_Super_R})
      mark(modifier_, k);
  }
  ~X11Input() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  InputSnapshot read(bool scan_keys) {
    InputSnapshot s;
    char map[32];
    XQueryKeymap(dpy_, map);
    for (int code = 8; code < 256; ++code) {
      bool down = map[code / 8] & (1 << (code % 8));
      if (!down) continue;
      // Only keys other than the modifiers count as "a key went down".
      if (!option_[code] && !modifier_[code]) s.keymap[code / 8] |= 1 << (code % 8);
      if (option_[code])
        s.option = true;
      else if (modifier_[code])
        s.other_modifier = true;
      else if (scan_keys)
        s.other_key = true;
    }
    ::Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    if (XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      s.pointer_known = true;
      s.x = rx;
      s.y = ry;
    }
    s.buttons = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    s.left = mask & Button1Mask;
    s.any_button = s.buttons != 0;
    return s;
  }

 private:
  void mark(std::array<bool, 256>& set, KeySym k) {
    KeyCode c = XKeysymToKeycode(dpy_, k);
    if (c) set[c] = true;
  }
  Display* dpy_;
  std::array<bool, 256> option_{}, modifier_{};
};
#endif

bool newly_down(const std::array<unsigned char, 32>& before, const std::array<unsigned char, 32>& now) {
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i] & ~before[i]) return true;
  return false;
}

void emit_to_ink(const commands::PageEvent& event) {
  (void)commands::emit_to("video_ink", event);
}

void take_marks_shot(std::uint64_t take);

void run_ink_watch(std::uint64_t take) {
#ifdef PRAVIK_INK_X11
  X11Input input;
  if (!input.ok()) {
    log::warn(kInkTarget, "Drawing with the Alt key is off: the X display could not be opened.");
    return;
  }
  InputSnapshot prev = input.read(false);
  OptionStep option{prev.option ? OptionState::spoiled : OptionState::up, 0};
  std::uint64_t refreshed = 0;
  while (true) {
    auto h = hooks();
    bool recording = h.recording && h.recording();
    bool paused = h.paused && h.paused();
    std::uint64_t session_take = h.current_take ? h.current_take() : take;
    {
      std::lock_guard lock(ink_mutex());
      if (ink_state().take != take) break;
    }
    if (session_take != take || !(recording || paused)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    bool scan = prev.option || option.state == OptionState::up || option.state == OptionState::alone;
    InputSnapshot now = input.read(scan);
    OptionInput in;
    in.option = now.option;
    in.other_modifier = now.other_modifier;
    in.other_key = now.other_key;
    in.button = now.any_button;
    in.key_went_down = newly_down(prev.keymap, now.keymap);
    in.button_went_down = (now.buttons & ~prev.buttons) != 0;
    std::uint64_t t = clock_ms();
    option = next_option_state(option, in, t);
    bool marker_changed, shot_due, clear_page, wanted, drawing;
    {
      std::lock_guard lock(ink_mutex());
      InkState& s = ink_state();
      bool marker =
          option.state == OptionState::marker && recording && s.hold && !marker_option_claim().load();
      marker_changed = marker != s.marker;
      s.marker = marker;
      InkTick tick;
      if (recording) tick = ink_tick(s, t);
      marker_changed = marker_changed || tick.pen_changed;
      shot_due = tick.shot_due;
      clear_page = tick.clear_page;
    }
    if (marker_changed) {
      if (h.bar_state_changed) h.bar_state_changed();
      emit_ink_mode();
    }
    if (shot_due) (void)try_detach_thread("the marks' picture", [take] { take_marks_shot(take); });
    if (clear_page) emit_to_ink(commands::page_event<commands::ev::VideoInkClear>());
    bool over_bar = false;
    if (!now.left) {
      auto bar = h.bar_rect ? h.bar_rect() : std::nullopt;
      over_bar = bar && now.pointer_known && now.x >= bar->x && now.x < bar->x + bar->width &&
                 now.y >= bar->y && now.y < bar->y + bar->height;
    }
    {
      std::lock_guard lock(ink_mutex());
      wanted = wanted_drawing(ink_state(), recording, now.left, over_bar);
      drawing = ink_state().drawing;
    }
    if (wanted != drawing) {
      set_ink_drawing(wanted);
      std::lock_guard lock(ink_mutex());
      ink_state().drawing = wanted;
      refreshed = t;
    } else if (wanted && t - refreshed >= 250) {
      refreshed = t;  // the pen pointer is the ink window's own cursor: nothing to refresh here
    }
    prev = now;
  }
  bool was_drawing;
  {
    std::lock_guard lock(ink_mutex());
    was_drawing = std::exchange(ink_state().drawing, false);
  }
  if (was_drawing) set_ink_drawing(false);
#else
  (void)take;
#endif
}

void take_marks_shot(std::uint64_t take) {
  std::uint32_t n;
  std::optional<Rect> area;
  std::uint64_t strokes;
  {
    std::lock_guard lock(ink_mutex());
    n = ++ink_state().shot_sequence;
    area = ink_state().area;
    strokes = ink_state().strokes;
  }
  auto h = hooks();
  std::optional<fs::path> small;
  auto folder = marks_folder();
  if (area && folder && h.capture) {
    fs::path dir = *folder / std::to_string(take);
    std::error_code ec;
    fs::create_directory(dir, ec);
    ::chmod(dir.c_str(), 0700);
    fs::path shot = dir / (std::to_string(n) + ".png");
    fs::path copy = dir / (std::to_string(n) + "-small.png");
    if (auto fd = open_new_file(shot)) {
      ::close(*fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (h.capture(*area, shot) && make_thumbnail(shot, copy)) small = copy;
    }
    fs::remove(shot, ec);
  }
  bool changed = false;
  {
    std::lock_guard lock(ink_mutex());
    InkState& s = ink_state();
    if (s.take != take) {
      if (small) fs::remove(*small);
      return;
    }
    s.shot_pending = false;
    if (s.strokes != strokes || s.stroke_down) {
      if (small) fs::remove(*small);  // out of date: the watcher takes another
    } else {
      s.unshot = false;
      if (small) {
        if (s.replace && !s.thumbs.empty()) {
          std::error_code ec;
          fs::remove(s.thumbs.back(), ec);
          s.thumbs.pop_back();
        } else {
          ++s.shots;
        }
        s.replace = s.page;
        s.thumbs.push_back(*small);
        while (s.thumbs.size() > 3) s.thumbs.erase(s.thumbs.begin());
        changed = true;
      }
    }
  }
  if (!small) log::warn(kInkTarget, "No shot of the marks for the recording bar");
  if (changed && h.bar_state_changed) h.bar_state_changed();
}

}  // namespace

std::mutex& ink_mutex() {
  static std::mutex m;
  return m;
}
InkState& ink_state() {
  static InkState s;
  return s;
}

std::atomic<bool>& marker_option_claim() {
  static std::atomic<bool> claim{false};
  return claim;
}

OptionStep next_option_state(const OptionStep& p, const OptionInput& in, std::uint64_t now) {
  using S = OptionState;
  if (!in.option) return {S::up, 0};
  if (in.other_modifier || in.other_key) return {S::spoiled, 0};
  if (in.button) {
    if (p.state == S::marker && !in.key_went_down) return p;
    return {S::spoiled, 0};
  }
  switch (p.state) {
    case S::up:
      if (in.key_went_down || in.button_went_down) return {S::spoiled, 0};
      return {S::alone, now};
    case S::alone:
      if (in.key_went_down || in.button_went_down) return {S::spoiled, 0};
      if (now - p.since_ms < kMarkerHoldMs) return p;
      return {S::marker, p.since_ms};
    case S::spoiled:
      return p;
    case S::marker:
      return in.key_went_down ? OptionStep{S::spoiled, 0} : p;
  }
  return p;
}

InkTick ink_tick(InkState& s, std::uint64_t now) {
  InkTick t;
  std::uint64_t since = now >= s.last_stroke_ms ? now - s.last_stroke_ms : 0;
  if (s.pen && since >= 500 && s.strokes > s.pen_start_strokes && !s.stroke_down) {
    s.pen = false;
    t.pen_changed = true;
  }
  if (s.unshot && !s.stroke_down && !s.shot_pending && since >= 500) {
    s.shot_pending = true;
    t.shot_due = true;
  }
  if (s.page && !s.unshot && !s.stroke_down && !s.shot_pending && since >= 3000) {
    s.page = s.unshot = s.replace = s.stroke_down = false;
    t.clear_page = true;
  }
  return t;
}

bool wanted_drawing(const InkState& s, bool recording, bool left_button, bool over_bar) {
  if (!recording || !s.can) return false;
  if (left_button) return s.drawing;
  return (s.marker || s.pen) && !over_bar;
}

Result<InkMark> read_ink_mark(const Json& j) {
  InkMark m;
  auto number = [](const Json& v, const char* key) -> Result<double> {
    if (!v.is_number()) return make_error(std::string("invalid type for ") + key + ": expected a number");
    return v.get<double>();
  };
  auto id_of = [](const Json& v) -> Result<std::uint32_t> {
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 0xffffffffLL)
      return make_error("invalid value for id: expected u32");
    return std::uint32_t(v.get<std::int64_t>());
  };
  static const char* keys[] = {"id", "x1", "y1", "x2", "y2", "drawn_ms"};
  std::vector<const Json*> v;
  if (j.is_object()) {
    for (const char* k : keys) {
      auto it = j.find(k);
      if (it == j.end()) return make_error(std::string("missing field `") + k + "`");
      v.push_back(&*it);
    }
  } else if (j.is_array()) {
    if (j.size() < 6) return make_error("invalid length " + std::to_string(j.size()) + ", expected 6 values");
    for (std::size_t i = 0; i < 6; ++i) v.push_back(&j[i]);
  } else {
    return make_error("expected an object or an array of six values");
  }
  auto id = id_of(*v[0]);
  if (!id) return id.error();
  m.id = *id;
  double* out[] = {&m.x1, &m.y1, &m.x2, &m.y2, &m.drawn_ms};
  for (int i = 0; i < 5; ++i) {
    auto n = number(*v[std::size_t(i) + 1], keys[i + 1]);
    if (!n) return n.error();
    *out[i] = *n;
  }
  return m;
}

std::string mark_line(const InkMark& m, std::pair<double, double> o) {
  nlohmann::ordered_json j = {{"id", m.id},
                              {"kind", "marker"},
                              {"x1", m.x1 + o.first},
                              {"y1", m.y1 + o.second},
                              {"x2", m.x2 + o.first},
                              {"y2", m.y2 + o.second},
                              {"drawn", std::round(std::max(0.0, m.drawn_ms)) / 1000}};
  return "mark " + j.dump();
}

std::string gone_line(const std::vector<std::uint32_t>& ids, bool undone) {
  nlohmann::ordered_json j = {{"ids", ids}, {"undone", undone}};
  return "gone " + j.dump();
}

namespace {
std::mutex g_marks_mutex;
std::optional<fs::path> g_marks_made;
}  // namespace

Result<fs::path> marks_folder() {
  std::lock_guard lock(g_marks_mutex);
  auto& made = g_marks_made;
  if (made) {
    struct stat st;
    if (::lstat(made->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return *made;
    made.reset();  // removed meanwhile: make a new one
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
  std::string pattern = (base / "pravik-marks-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return make_error("Could not make a folder for the shots of the marks in " + base.string());
  ::chmod(pattern.c_str(), 0700);
  made = fs::path(pattern);
  return *made;
}

Result<int> open_new_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("Could not create " + path.string() + ": " + std::strerror(errno));
  return fd;
}

bool make_thumbnail(const fs::path& picture, const fs::path& out) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(picture.c_str(), 320, 320, TRUE, &error);
  if (!pb) {
    if (error) g_error_free(error);
    return false;
  }
  // Never larger than the picture itself.
  int w = 0, h = 0;
  if (gdk_pixbuf_get_file_info(picture.c_str(), &w, &h) && std::max(w, h) < 320) {
    g_object_unref(pb);
    pb = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (!pb) return false;
  }
  gchar* data = nullptr;
  gsize size = 0;
  bool encoded = gdk_pixbuf_save_to_buffer(pb, &data, &size, "png", nullptr, nullptr);
  g_object_unref(pb);
  if (!encoded) return false;
  auto fd = open_new_file(out);
  bool ok = false;
  if (fd) {
    ok = ::write(*fd, data, size) == ssize_t(size);
    ok = ::close(*fd) == 0 && ok;
    if (!ok) ::unlink(out.c_str());
  }
  g_free(data);
  return ok;
}

void set_ink_hooks(InkHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

void begin_ink(std::uint64_t take, std::optional<Rect> area, std::pair<double, double> origin, bool hold) {
  {
    std::lock_guard lock(ink_mutex());
    InkState& s = ink_state();
    std::uint64_t strokes = s.strokes;
    std::uint32_t sequence = s.shot_sequence;
    s = InkState{};
    s.strokes = strokes;
    s.shot_sequence = sequence;
    s.take = take;
    s.area = area;
    s.origin = origin;
    s.can = area.has_value();
    s.hold = hold;
  }
  // A take number is never used twice, but a folder left by a crash must not show its old shots.
  std::optional<fs::path> folder_made;
  {
    std::lock_guard lock(g_marks_mutex);
    folder_made = g_marks_made;
  }
  if (folder_made) {
    std::error_code ec;
    fs::remove_all(*folder_made / std::to_string(take), ec);
  }
  emit_to_ink(commands::page_event<commands::ev::VideoInkClear>());
  emit_ink_mode();
  if (area) (void)try_detach_thread("the ink's watch", [take] { run_ink_watch(take); });
}

void end_ink() {
  bool was_drawing;
  std::uint64_t take;
  {
    std::lock_guard lock(ink_mutex());
    InkState& s = ink_state();
    was_drawing = s.drawing;
    take = s.take;
    std::uint64_t strokes = s.strokes;
    std::uint32_t sequence = s.shot_sequence;
    s = InkState{};
    s.strokes = strokes;
    s.shot_sequence = sequence;
  }
  if (was_drawing) set_ink_drawing(false);
  std::optional<fs::path> folder_made;
  {
    std::lock_guard lock(g_marks_mutex);
    folder_made = g_marks_made;
  }
  if (take && folder_made) {
    std::error_code ec;
    fs::remove_all(*folder_made / std::to_string(take), ec);
  }
  emit_to_ink(commands::page_event<commands::ev::VideoInkClear>());
  emit_ink_mode();
}

void pause_ink() {
  {
    std::lock_guard lock(ink_mutex());
    InkState& s = ink_state();
    s.pen_start_strokes = 0;
    s.marker = s.pen = false;
    s.page = s.unshot = s.replace = s.stroke_down = false;
  }
  emit_to_ink(commands::page_event<commands::ev::VideoInkClear>());
  emit_ink_mode();
}

void set_ink_drawing(bool on) {
  auto h = hooks();
  if (on && h.send_to_recorder) h.send_to_recorder("draw on");
  if (h.ink_window) h.ink_window(on);
  if (!on && h.send_to_recorder) h.send_to_recorder("draw off");
}

commands::InkMode ink_record() {
  std::lock_guard lock(ink_mutex());
  const InkState& s = ink_state();
  return commands::InkMode{s.take, s.marker || s.pen};
}

Json ink_mode() {
  return commands::event_payload(ink_record());
}

void emit_ink_mode() {
  emit_to_ink(commands::page_event<commands::ev::VideoInkMode>(ink_record()));
}

void register_ink_commands(commands::CommandRegistry& r) {
  r.bind("video_ink_state", [] { return ink_mode(); });
  r.bind("video_ink_toggle", [] {
    (void)try_detach_thread("the ink's toggle", [] {
      if (!phase_recording()) return;
      bool explain = false;
      {
        std::lock_guard lock(ink_mutex());
        InkState& s = ink_state();
        if (s.take == 0) return;
        if (s.can) {
          s.pen = !s.pen;
          s.pen_start_strokes = s.strokes;
        } else {
          s.explain_until_ms = clock_ms() + 4000;
          explain = true;
        }
      }
      auto h = hooks();
      if (h.bar_state_changed) h.bar_state_changed();
      emit_ink_mode();
      if (!explain) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(4050));
      if (h.bar_state_changed) h.bar_state_changed();
      emit_ink_mode();
    });
  });
  r.bind("video_ink_stroke", [](bool down) {
    std::lock_guard lock(ink_mutex());
    InkState& s = ink_state();
    s.stroke_down = down;
    if (down) {
      s.page = s.unshot = true;
      ++s.strokes;
    } else {
      s.last_stroke_ms = clock_ms();
    }
  });
  r.bind("video_ink_mark", [](const Json& mark) -> Status {
    auto m = read_ink_mark(mark);
    if (!m) return m.error();
    std::optional<std::pair<double, double>> origin;
    {
      std::lock_guard lock(ink_mutex());
      origin = ink_state().origin;
    }
    if (!origin) return {};
    auto h = hooks();
    if (h.send_to_recorder) h.send_to_recorder(mark_line(*m, *origin));
    return {};
  });
  r.bind("video_ink_gone", [](const std::vector<std::uint32_t>& ids, bool undone) {
    if (ids.empty()) return;
    auto h = hooks();
    if (h.send_to_recorder) h.send_to_recorder(gone_line(ids, undone));
  });
}

}  // namespace pravik::recording
