// The steps of a recording: the chooser, the start with its countdown, the bar's actions, the
// stop with its watchdog, the recorder's events and the notices. Every step decides under the
// session lock and releases it before it sleeps, waits for the main thread or calls a hook.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/recording/session.h"
#include "base/child_process.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::recording {

namespace {

constexpr std::string_view kVideo = log::app_target<"brindlewave::capture::video">;
constexpr std::string_view kEngine = log::app_target<"brindlewave::capture::video::engine">;

using Lock = std::unique_lock<std::mutex>;

std::mutex g_countdown_mutex;
std::optional<std::uint32_t> g_countdown_number;
std::atomic<bool> g_countdown_pending{false};
std::atomic<bool> g_instant_take{false};
std::atomic<bool> g_camera_in_picture{false};
std::atomic<std::uint64_t> g_ready_session{0};
std::atomic<bool> g_cancel_key_taken{false};

std::mutex g_listing_mutex;
std::condition_variable g_listing_cv;
std::optional<Result<Shareable>> g_listing;

std::mutex g_pick_mutex;
TargetPlace g_pick;

std::mutex g_facts_mutex;
std::vector<ChooserFact> g_facts;

std::mutex g_outline_mutex;
std::optional<Rect> g_outline;

std::mutex g_notice_mutex;
std::optional<std::string> g_notice;

std::mutex g_camera_place_mutex;
std::optional<CameraPlace> g_camera_place_at_stop;

// When the pick of the take being started came, for the log's timings of the start.
std::atomic<std::uint64_t> g_pick_ms{0};
void log_start_step(std::uint64_t number, const char* step) {
  const std::uint64_t picked = g_pick_ms.load();
  if (picked) log::debug(kVideo, "Video take {}: {} {} ms after the pick", number, step, clock_ms() - picked);
}

void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Shareable listing_or_empty() {
  std::lock_guard l(g_listing_mutex);
  if (g_listing && *g_listing) return **g_listing;
  return {};
}

void hide_camera(const SessionHooks& h, const std::string& reason) {
  if (h.hide_camera_picture) h.hide_camera_picture(reason);
}

// Ends what accompanies a take on screen: the ink, the bar, outline and ink windows, the escape
// question and the cancel key taken for the recording.
void end_recording_overlays(const SessionHooks& h) {
  if (h.end_ink) h.end_ink();
  clear_escape_press();
  {
    std::lock_guard l(g_countdown_mutex);
    g_countdown_number.reset();
  }
  set_pending_outline(std::nullopt);
  if (h.hide_recording_windows) h.hide_recording_windows();
  if (g_cancel_key_taken.exchange(false)) {
    if (!(h.dictation_recording && h.dictation_recording()) && h.unregister_cancel_key)
      h.unregister_cancel_key();
  }
}

bool still_counting_down(std::uint64_t number) {
  std::lock_guard l(session_mutex());
  return session_locked().session_number == number && session_locked().phase == Phase::countdown;
}

void set_countdown_number(std::optional<std::uint32_t> n) {
  std::lock_guard l(g_countdown_mutex);
  g_countdown_number = n;
}

std::string local_file_name() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "Recording-%Y-%m-%d-at-%H.%M.%S.mp4", &tm);
  return buf;
}

std::filesystem::path first_free(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return p;
  for (int n = 2;; ++n) {
    auto candidate = p.parent_path() / (p.stem().string() + "-" + std::to_string(n) + p.extension().string());
    if (!std::filesystem::exists(candidate, ec)) return candidate;
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80)
      n = 0;
    else if ((c & 0xE0) == 0xC0)
      n = 1;
    else if ((c & 0xF0) == 0xE0)
      n = 2;
    else if ((c & 0xF8) == 0xF0)
      n = 3;
    else
      return false;
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Reads lines from a pipe through an 8 KiB buffer; `line` gets each without its line ending.
template <class F>
void read_lines(int fd, F&& line) {
  char buf[8192];
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view l(pending.data() + start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!line(l)) return;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    std::string_view l(pending);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    (void)line(l);
  }
}

void cancel_countdown(const SessionHooks& h) {
  std::optional<RecorderProcess> recorder;
  {
    std::lock_guard l(session_mutex());
    if (session_locked().phase != Phase::countdown) return;
    recorder = std::move(session_locked().recorder);
    session_locked().recorder.reset();
    reset_session_locked(session_locked());
  }
  if (recorder) {
    if (recorder->input) recorder->input->send("discard");
    recorder->told_to_discard = true;
    end_recorder_process(std::move(*recorder));
  }
  end_countdown();
  hide_camera(h, "the countdown was cancelled");
}

}  // namespace

// --- Small shared values ---------------------------------------------------------------------------

std::optional<std::uint32_t> countdown_number() {
  std::lock_guard l(g_countdown_mutex);
  return g_countdown_number;
}
bool countdown_pending() {
  return g_countdown_pending.load();
}
std::uint64_t recorder_ready_session() {
  return g_ready_session.load();
}
bool instant_take() {
  return g_instant_take.load();
}

bool take_instant_flag() {
  return g_instant_take.exchange(false);
}

bool take_camera_in_picture_flag() {
  return g_camera_in_picture.exchange(false);
}
bool cancel_key_taken() {
  return g_cancel_key_taken.load(std::memory_order_acquire);
}

void set_pending_outline(std::optional<Rect> r) {
  std::lock_guard l(g_outline_mutex);
  g_outline = r;
}

TargetPlace chooser_pick() {
  std::lock_guard l(g_pick_mutex);
  return g_pick;
}

void set_chooser_listing(std::optional<Result<Shareable>> listing) {
  {
    std::lock_guard l(g_listing_mutex);
    g_listing = std::move(listing);
  }
  g_listing_cv.notify_all();
}

std::optional<Result<Shareable>> chooser_listing_copy() {
  std::lock_guard l(g_listing_mutex);
  return g_listing;
}

void set_chooser_facts(std::vector<ChooserFact> facts) {
  std::lock_guard l(g_facts_mutex);
  g_facts = std::move(facts);
}

// --- Notices ---------------------------------------------------------------------------------------

void queue_video_notice(const std::string& word) {
  {
    std::lock_guard l(g_notice_mutex);
    g_notice = word;
  }
  auto h = session_hooks();
  if (h.deliver_notice) h.deliver_notice(word);
}

std::optional<std::string> take_video_notice() {
  std::lock_guard l(g_notice_mutex);
  auto n = std::move(g_notice);
  g_notice.reset();
  return n;
}

// --- The chooser -----------------------------------------------------------------------------------

void open_video_chooser() {
  const auto h = session_hooks();
  switch (video_phase()) {
    case Phase::recording:
    case Phase::paused:
      stop_recording();
      return;
    case Phase::starting:
    case Phase::stopping:
      return;
    case Phase::choosing:
      close_video_chooser("⇧⌘5");
      return;
    case Phase::countdown:
      cancel_countdown(h);
      return;
    case Phase::idle:
      break;
  }
  if (h.can_record) {
    if (auto can = h.can_record(); !can) {
      log::warn(kVideo, "Screen recording is not available here: {}", can.message());
      queue_video_notice("unsupported");
      return;
    }
  }
  {
    std::lock_guard l(session_mutex());
    if (session_locked().phase != Phase::idle) return;  // a second press got here first
    session_locked().phase = Phase::choosing;
  }
  if (h.desktop_cast) {
    // The desktop's own dialog picks the screen or window once the recording starts.
    if (h.close_card) h.close_card();
    log::info(kVideo, "Video chooser: the desktop picks what is recorded.");
    video_choose(Target{});
    return;
  }
  if (h.close_card) h.close_card();
  set_chooser_listing(std::nullopt);
  Result<Shareable> listed = h.list_shareable ? h.list_shareable() : list_shareable();
  if (!listed) {
    log::error(kVideo, "Could not list screens and windows: {}", listed.message());
    set_video_phase(Phase::idle);
    recording::play_event_sound(EventSound::error);
    return;
  }
  const std::vector<Display> displays = listed->displays;
  set_chooser_listing(std::move(listed));
  // The dictation's cancel key goes to the chooser page while it is open.
  if (h.dictation_recording && h.dictation_recording() && h.unregister_cancel_key) h.unregister_cancel_key();
  if (h.open_chooser_windows) h.open_chooser_windows(displays);
}

namespace {
void put_chooser_away(const SessionHooks& h) {
  if (h.hide_chooser_windows) h.hide_chooser_windows();
  if (h.dictation_recording && h.dictation_recording() && h.register_cancel_key) h.register_cancel_key();
}
}  // namespace

void close_video_chooser(const std::string& reason) {
  const auto h = session_hooks();
  log::info(kVideo, "Video chooser closed: {}", reason);
  put_chooser_away(h);
  set_video_phase(Phase::idle);
  {
    std::lock_guard l(g_pick_mutex);
    g_pick = {};
  }
  hide_camera(h, "the chooser closed");
}

void video_choose(const Target& target) {
  if (video_phase() != Phase::choosing) return;
  const auto h = session_hooks();
  put_chooser_away(h);
  {
    std::lock_guard l(g_pick_mutex);
    g_pick = {};
  }
  if (h.bubble_controls) h.bubble_controls(false);
  // 0 means "no pick"; the clock starts at 0 when the pick is the first thing it times.
  g_pick_ms.store(std::max<std::uint64_t>(clock_ms(), 1));
  if (!try_detach_thread("the recording's countdown", [target] { count_down_then_go(target); }))
    recording_start_failed();
}

void video_chooser_ready(const std::optional<Target>& target) {
  if (video_phase() != Phase::choosing) return;
  TargetPlace pick;
  if (target) pick = locate_target(*target, listing_or_empty());
  {
    std::lock_guard l(g_pick_mutex);
    g_pick = pick;
  }
  (void)commands::emit<commands::ev::VideoChooserPicked>(
      pick.found ? std::optional<std::uint32_t>(pick.display) : std::nullopt);
  const auto h = session_hooks();
  if (h.camera_pick) h.camera_pick(pick.found ? std::optional<Rect>(pick.rect()) : std::nullopt);
  if (target && !pick.found) log::warn(kVideo, "Video chooser: what was picked could not be found on screen");
}

void video_choose_cancel(const std::optional<std::string>& why) {
  if (const Phase phase = video_phase(); phase != Phase::choosing) {
    log::debug(kVideo, "Video chooser: {} while {}, nothing to close", why.value_or("a close"),
               phase_log_name(phase));
    return;
  }
  close_video_chooser(why.value_or("the chooser page asked"));
}

void video_window_ready(const std::string& label) {
  if (label == "video_bar") {
    emit_bar_state();
  } else if (label == "video_outline") {
    std::optional<Rect> r;
    {
      std::lock_guard l(g_outline_mutex);
      r = g_outline;
    }
    if (r)
      (void)commands::emit_to<commands::ev::VideoOutline>(
          "video_outline", commands::ScreenBox{r->x, r->y, r->width, r->height});
  } else if (label == "video_countdown") {
    (void)commands::emit_to<commands::ev::VideoCountdownStarts>("video_countdown",
                                                                g_countdown_pending.load());
    if (auto n = countdown_number())
      (void)commands::emit_to<commands::ev::VideoCountdown>("video_countdown", *n);
  }
}

Result<nlohmann::ordered_json> video_chooser_data(std::uint32_t display, std::chrono::milliseconds wait) {
  Lock l(g_listing_mutex);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!g_listing) {
    if (g_listing_cv.wait_until(l, deadline) == std::cv_status::timeout && !g_listing)
      return make_error("Still listing windows");
  }
  if (!*g_listing) return g_listing->error();
  const Shareable& s = **g_listing;
  const Display* screen = nullptr;
  for (const auto& d : s.displays)
    if (d.id == display) screen = &d;
  if (!screen) return make_error("No such screen");
  nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  for (const auto& w : s.windows) {
    if (!(w.x + w.width > screen->x && w.x < screen->x + screen->width && w.y + w.height > screen->y &&
          w.y < screen->y + screen->height))
      continue;
    windows.push_back({{"id", w.id},
                       {"app", w.app},
                       {"bundle", w.bundle},
                       {"title", w.title},
                       {"x", w.x - screen->x},
                       {"y", w.y - screen->y},
                       {"width", w.width},
                       {"height", w.height}});
  }
  std::vector<ChooserFact> facts;
  {
    std::lock_guard f(g_facts_mutex);
    facts = g_facts;
  }
  bool home = false;
  if (!facts.empty()) {
    const ChooserFact* marked = &facts.front();
    for (const auto& f : facts)
      if (f.pointer_here) {
        marked = &f;
        break;
      }
    home = marked->display == display;
  }
  double foot = 0;
  for (const auto& f : facts)
    if (f.display == display) {
      foot = f.foot;
      break;
    }
  nlohmann::ordered_json out;
  out["display"] = {{"id", screen->id},
                    {"x", screen->x},
                    {"y", screen->y},
                    {"width", screen->width},
                    {"height", screen->height}};
  out["windows"] = windows;
  out["home"] = home;
  out["foot"] = foot;
  return out;
}

// --- The start -------------------------------------------------------------------------------------

void recording_start_failed() {
  const auto h = session_hooks();
  {
    std::lock_guard l(session_mutex());
    reset_session_locked(session_locked());
  }
  end_recording_overlays(h);
  end_countdown();
  hide_camera(h, "the recording could not start");
  recording::play_event_sound(EventSound::error);
}

void end_countdown() {
  set_countdown_number(std::nullopt);
  (void)commands::emit_to<commands::ev::VideoCountdown>("video_countdown", 0);
  auto h = session_hooks();
  if (h.hide_countdown) h.hide_countdown();
}

namespace {

void send_go(std::uint64_t number) {
  std::lock_guard l(session_mutex());
  if (session_locked().session_number != number || session_locked().phase != Phase::countdown) return;
  session_locked().phase = Phase::starting;
  send_recorder_command_locked(session_locked(), "go");
}

bool play_start(const SessionHooks& h) {
  if (h.dictation_recording && h.dictation_recording()) return false;
  if (h.audio_feedback_on && !h.audio_feedback_on()) return false;
  return h.play_start_sound ? h.play_start_sound() : false;
}

}  // namespace

void count_down_then_go(const Target& target) {
  const auto h = session_hooks();
  const VideoSettings settings = h.load_video_settings ? h.load_video_settings() : VideoSettings{};
  const bool studio = settings.mode == RecordingMode::studio;
  const std::uint64_t number = take_session_number();
  {
    std::lock_guard l(session_mutex());
    session_locked().phase = Phase::countdown;
    session_locked().session_number = number;
  }
  const TargetPlace place = locate_target(target, listing_or_empty());
  if (studio) {
    g_countdown_pending.store(true);
    (void)commands::emit_to<commands::ev::VideoCountdownStarts>("video_countdown", true);
    if (h.place_countdown) h.place_countdown(place);
  }
  if (!start_recording(target, place, number, studio)) {
    end_countdown();
    return;
  }
  // The wait before "go", so the start sound has left the speakers when recording begins.
  const bool quiet =
      (h.dictation_recording && h.dictation_recording()) || (h.audio_feedback_on && !h.audio_feedback_on());
  std::chrono::milliseconds wait{0};
  if (quiet) {
    if (!studio) return send_go(number);
    wait = std::chrono::seconds(1);
  } else if (!(settings.mic_off && !settings.system_sound)) {
    const auto selected = h.selected_output ? h.selected_output() : std::nullopt;
    wait = sound_delay(h.output_facts ? h.output_facts(selected) : OutputFacts{}, selected);
  }
  auto ready_wait = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (;;) {
      if (!still_counting_down(number)) return;
      if (g_ready_session.load() == number) {
        if (play_start(h) && wait.count() > 0) std::this_thread::sleep_for(wait);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      sleep_ms(10);
    }
  };
  if (!studio) {
    ready_wait();
    return send_go(number);
  }
  for (std::uint32_t n = 3; n >= 1; --n) {
    if (!still_counting_down(number)) return;
    set_countdown_number(n);
    (void)commands::emit_to<commands::ev::VideoCountdown>("video_countdown", n);
    if (n > 1) sleep_ms(1000);
  }
  if (wait == std::chrono::seconds(1)) {
    sleep_ms(1000);
    end_countdown();
    return send_go(number);
  }
  sleep_ms(wait.count() == 0 ? 1000 : 1000 - wait.count());
  bool played = false;
  if (still_counting_down(number) && g_ready_session.load() == number) played = play_start(h);
  sleep_ms(wait.count());
  end_countdown();
  if (!played) ready_wait();
  send_go(number);
}

bool start_recording(const Target& target, const TargetPlace& place, std::uint64_t number, bool studio) {
  const auto h = session_hooks();
  auto dir = h.data_dir ? h.data_dir() : Result<std::filesystem::path>(make_error("No app data folder"));
  if (!dir) {
    log::error(kVideo, "No place for the recording: {}", "No app data folder");
    recording_start_failed();
    return false;
  }
  const std::filesystem::path folder = *dir / "videos";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log::error(kVideo, "No place for the recording: {}", ec.message());
    recording_start_failed();
    return false;
  }
  const std::filesystem::path out = first_free(folder / local_file_name());
  const VideoSettings settings = h.load_video_settings ? h.load_video_settings() : VideoSettings{};
  const std::uint32_t bubble = h.bubble_window ? h.bubble_window() : 0;
  const bool filmed = bubble != 0 && settings.camera && target.kind != Target::Kind::window;
  g_camera_in_picture.store(filmed);
  g_instant_take.store(!studio);
  std::vector<std::uint32_t> excluded, quiet;
  if (h.prepare_windows) std::tie(excluded, quiet) = h.prepare_windows(bubble, filmed);
  log_start_step(number, "windows prepared");
  {
    std::lock_guard l(g_camera_place_mutex);
    g_camera_place_at_stop.reset();
  }
  {
    std::lock_guard l(session_mutex());
    if (session_locked().session_number != number || session_locked().phase != Phase::countdown) return false;
    session_locked().target = target;
    session_locked().place = place;
    session_locked().output_path = out;
    if (session_locked().recorder) {
      end_recorder_process(std::move(*session_locked().recorder));
      session_locked().recorder.reset();
    }
    session_locked().segment_running = false;
    session_locked().recorded_before_ms = 0;
    session_locked().last_take_seconds = 0;
    session_locked().takes_count = 0;
    session_locked().take_dropped = session_locked().resuming = session_locked().dropped_any = false;
  }
  auto program = h.recorder_path ? h.recorder_path() : screen_recorder_path();
  if (!program) {
    log::error(kVideo, "{}", program.message());
    recording_start_failed();
    return false;
  }
  RecordRequest r;
  r.out = out;
  r.target = record_target(target);
  r.mic_off = settings.mic_off;
  r.studio = studio;
  r.system_sound = settings.system_sound;
  r.keys = settings.keys;
  r.camera = studio && settings.camera;
  if (r.camera) r.camera_device = settings.camera_device;
  if (!settings.mic_off) r.mic_device = settings.microphone;
  r.fps60 = settings.fps == 60;
  r.half_size = settings.half_size;
  // A camera streams to one reader: while the bubble reads it, the recorder takes the camera's
  // film from the bubble's reader, at the camera's own size; failing that, from the bubble's window.
  if (r.camera && bubble != 0 && h.share_camera) r.camera_stream = h.share_camera();
  if (filmed && !r.camera_stream) r.camera_window = bubble;
  r.exclude_windows = excluded;
  r.quiet_windows = quiet;
  // The desktop's cast, when it picks: its dialog may wait for the user.
  DesktopCast cast;
  if (h.desktop_cast) {
    auto made = h.desktop_cast();
    if (!made) {
      log::error(kVideo, "The screen recording could not start: {}", made.message());
      recording_start_failed();
      return false;
    }
    cast = std::move(*made);
    r.pipewire_node = cast.node;
    log_start_step(number, "desktop cast started");
  }
  const std::vector<std::string> args = record_arguments(r);
  // Held by the output reader until the recording ends; a failed start lets it go on return. The
  // cast is held the same way: the desktop streams for as long as the recorder reads.
  std::shared_ptr<void> claim;
  if (!settings.mic_off && h.claim_headset) claim = h.claim_headset(settings.microphone);
  if (cast.keep)
    claim = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(claim),
                                                                                      std::move(cast.keep));

  ChildSetup setup{ChildStream::pipe, ChildStream::pipe, ChildStream::pipe};
  setup.pass_as_3 = cast.fd;
  auto child = ChildProcess::start(*program, args, setup);
  if (!child) {
    log::error(kVideo, "Could not start the screen recorder: {}", child.message());
    recording_start_failed();
    return false;
  }
  const int input = child->release_in(), output = child->release_out(), errors = child->release_err();
  const pid_t pid = child->release();
  log_start_step(number, "recorder started");
  auto shared_claim = std::make_shared<decltype(claim)>(std::move(claim));
  if (!try_detach_thread("the recorder's answers", [fd = output, number, shared_claim] {
        read_recorder_output(fd, number, std::move(*shared_claim));
      }))
    ::close(output);  // the recorder then ends on its own, and the take with it
  if (!try_detach_thread("the recorder's messages", [fd = errors] { log_recorder_errors(fd); }))
    ::close(errors);
  RecorderProcess p;
  p.pid = pid;
  p.input = std::make_shared<CommandWriter>(input);
  std::unique_lock l(session_mutex());
  if (session_locked().session_number == number) {
    if (session_locked().recorder) end_recorder_process(std::move(*session_locked().recorder));
    session_locked().recorder = std::move(p);
    return true;
  }
  l.unlock();
  // A recorder started for a number that is no longer the session's is discarded at once.
  end_recorder_process(std::move(p));
  return false;
}

// --- The recorder's output -------------------------------------------------------------------------

void read_recorder_output(int fd, std::uint64_t number, std::shared_ptr<void> claim) {
  bool final_seen = false;
  read_lines(fd, [&](std::string_view line) {
    if (!valid_utf8(line)) return false;
    auto e = parse_recorder_line(line);
    if (!e) return true;
    if (is_final(*e)) {
      final_seen = true;
      claim.reset();
    }
    handle_recorder_event(number, *e);
    return true;
  });
  ::close(fd);
  claim.reset();
  if (!final_seen) handle_recorder_event(number, Exited{});
}

void log_recorder_errors(int fd) {
  read_lines(fd, [](std::string_view line) {
    if (!valid_utf8(line)) return false;
    log::info(kEngine, "{}", line);
    return true;
  });
  ::close(fd);
}

namespace {

void tick_bar_clock(std::uint64_t number) {
  for (;;) {
    sleep_ms(500);
    {
      std::lock_guard l(session_mutex());
      if (session_locked().session_number != number ||
          (session_locked().phase != Phase::recording && session_locked().phase != Phase::paused))
        return;
    }
    emit_bar_state();
  }
}

void start_of_take(std::uint64_t number, const SessionHooks& h) {
  std::optional<Target> target;
  TargetPlace place;
  {
    std::lock_guard l(session_mutex());
    target = session_locked().target;
    place = session_locked().place;
  }
  const bool can = place.found && target && target->kind != Target::Kind::window;
  if (h.start_ink) h.start_ink(number, can ? std::optional<TargetPlace>(place) : std::nullopt);
  PlaceWindowsInput in;
  if (place.found) in.target = place;
  if (h.load_video_settings) in.bar_position = h.load_video_settings().bar_position;
  in.is_area = target && target->kind == Target::Kind::area;
  in.not_whole_screen = target && target->kind != Target::Kind::screen;
  if (place.found) {
    for (const auto& d : listing_or_empty().displays)
      if (d.id == place.display) in.outline_screen = Rect{d.x, d.y, d.width, d.height};
  }
  if (in.not_whole_screen && in.outline_screen)
    set_pending_outline(
        Rect{place.x - in.outline_screen->x, place.y - in.outline_screen->y, place.width, place.height});
  in.bar = build_bar_state();
  if (h.place_recording_windows) h.place_recording_windows(in);
  (void)try_detach_thread("the recording bar's clock", [number] { tick_bar_clock(number); });
  // Registered before the flag is set: while the flag is up the key backend leaves the key alone.
  if (!g_cancel_key_taken.load(std::memory_order_acquire)) {
    if (!(h.dictation_recording && h.dictation_recording()) && h.register_cancel_key) h.register_cancel_key();
    g_cancel_key_taken.store(true, std::memory_order_release);
  }
}

std::optional<std::filesystem::path> kept_path_locked() {
  return session_locked().phase >= Phase::recording ? session_locked().output_path : std::nullopt;
}

}  // namespace

void handle_recorder_event(std::uint64_t number, const RecorderEvent& e) {
  const auto h = session_hooks();
  Lock l(session_mutex());
  if (session_locked().session_number != number) return;  // an older recorder run never touches the session
  log::debug(kVideo, "Video take {}: {}", number, describe(e));
  const std::uint64_t now = clock_ms();
  auto stop_clock = [&] {
    if (session_locked().segment_running)
      session_locked().recorded_before_ms +=
          now > session_locked().segment_started_ms ? now - session_locked().segment_started_ms : 0;
    session_locked().segment_running = false;
  };
  auto start_clock = [&] {
    session_locked().segment_running = true;
    session_locked().segment_started_ms = now;
  };
  if (std::holds_alternative<Ready>(e)) {
    g_ready_session.store(number);
    l.unlock();
    log_start_step(number, "recorder ready");
    return;
  }
  if (std::holds_alternative<Started>(e)) {
    log_start_step(number, "recording started");
    g_pick_ms.store(0);
    session_locked().phase = Phase::recording;
    start_clock();
    session_locked().recorded_before_ms = 0;
    if (g_instant_take.load()) {
      session_locked().started_notice = true;
      session_locked().started_at_ms = now;
    }
    l.unlock();
    start_of_take(number, h);
  } else if (std::holds_alternative<Paused>(e)) {
    session_locked().phase = Phase::paused;
    stop_clock();
    l.unlock();
    if (h.pause_ink) h.pause_ink();
  } else if (std::holds_alternative<Resumed>(e)) {
    session_locked().phase = Phase::recording;
    if (!session_locked().segment_running) start_clock();
    l.unlock();
  } else if (const auto* st = std::get_if<Stopped>(&e)) {
    reset_session_locked(session_locked());
    l.unlock();
    end_recording_overlays(h);
    hide_camera(h, "the recording stopped");
    if (h.finish_take) h.finish_take(st->path, st->bytes, st->seconds);
    emit_bar_state();
    return;
  } else if (std::holds_alternative<Discarded>(e)) {
    reset_session_locked(session_locked());
    l.unlock();
    end_recording_overlays(h);
    end_countdown();
    hide_camera(h, "the recording was thrown away");
    emit_bar_state();
    return;
  } else if (std::holds_alternative<Error>(e) || std::holds_alternative<Exited>(e)) {
    const bool exited = std::holds_alternative<Exited>(e);
    if (exited && session_locked().phase == Phase::idle) return;
    auto kept = kept_path_locked();
    reset_session_locked(session_locked());
    l.unlock();
    if (exited)
      log::error(kVideo, "The screen recorder quit unexpectedly");
    else
      log::error(kVideo, "Video recording failed: {}", std::get<Error>(e).message);
    end_recording_overlays(h);
    end_countdown();
    hide_camera(h, exited ? "the recorder quit" : "the recording failed");
    if (!try_detach_thread("keeping what was recorded", [kept] { rescue_recording(kept); }))
      rescue_recording(kept);
    emit_bar_state();
    return;
  } else if (std::holds_alternative<Interrupted>(e)) {
    session_locked().restarting = true;
    stop_clock();
    l.unlock();
  } else if (const auto* r = std::get_if<Recovered>(&e)) {
    session_locked().restarting = false;
    session_locked().recovered = true;
    session_locked().recovered_at_ms = now;
    session_locked().missing_seconds = r->missing;
    if (session_locked().phase == Phase::recording && !session_locked().segment_running) start_clock();
    l.unlock();
  } else if (const auto* a = std::get_if<Alert>(&e)) {
    (a->kind == AlertKind::LowDisk ? session_locked().low_disk : session_locked().mic_silent) = a->on;
    l.unlock();
  } else if (const auto* t = std::get_if<Takes>(&e)) {
    session_locked().takes_count = t->count;
    session_locked().last_take_seconds = t->last;
    if (session_locked().phase == Phase::paused) {
      session_locked().segment_running = false;
      session_locked().recorded_before_ms =
          static_cast<std::uint64_t>(std::llround(std::max(t->kept, 0.0) * 1000));
    }
    l.unlock();
  } else {
    l.unlock();
  }
  emit_bar_state();
}

// --- The bar's actions -----------------------------------------------------------------------------

namespace {

void resume_countdown() {
  std::uint64_t number;
  TargetPlace place;
  {
    std::lock_guard l(session_mutex());
    number = session_locked().session_number;
    if (session_locked().phase != Phase::paused || session_locked().resuming) return;
    session_locked().resuming = true;
    place = session_locked().place;
  }
  emit_bar_state();
  g_countdown_pending.store(false);
  (void)commands::emit_to<commands::ev::VideoCountdownStarts>("video_countdown", false);
  auto h = session_hooks();
  if (h.place_countdown) h.place_countdown(place);
  auto still_resuming = [&] {
    std::lock_guard l(session_mutex());
    return session_locked().session_number == number && session_locked().phase == Phase::paused &&
           session_locked().resuming;
  };
  for (std::uint32_t n = 3; n >= 1; --n) {
    if (!still_resuming()) {
      end_countdown();
      emit_bar_state();
      return;
    }
    set_countdown_number(n);
    (void)commands::emit_to<commands::ev::VideoCountdown>("video_countdown", n);
    sleep_ms(1000);
  }
  end_countdown();
  {
    std::lock_guard l(session_mutex());
    if (session_locked().session_number == number && session_locked().phase == Phase::paused &&
        session_locked().resuming) {
      session_locked().take_dropped = false;
      session_locked().resuming = false;
      send_recorder_command_locked(session_locked(), "resume");
    }
  }
  emit_bar_state();
}

}  // namespace

void video_bar_command(const std::string& action) {
  if (action == "pause") {
    bool dropped, resuming;
    Phase phase;
    {
      std::lock_guard l(session_mutex());
      dropped = session_locked().take_dropped;
      resuming = session_locked().resuming;
      phase = session_locked().phase;
    }
    if (resuming) return;
    if (phase == Phase::paused && !dropped) {
      std::lock_guard l(session_mutex());
      send_recorder_command_locked(session_locked(), "resume");
    } else if (phase == Phase::paused) {
      resume_countdown();
    } else if (phase == Phase::recording) {
      std::lock_guard l(session_mutex());
      send_recorder_command_locked(session_locked(), "pause");
    }
  } else if (action == "drop") {
    std::lock_guard l(session_mutex());
    if (session_locked().phase != Phase::paused || session_locked().resuming ||
        session_locked().takes_count == 0)
      return;
    session_locked().take_dropped = true;
    session_locked().dropped_any = true;
    send_recorder_command_locked(session_locked(), "drop-take");
  } else if (action == "delete") {
    throw_take_away();
  } else if (action == "restart") {
    std::optional<Target> target;
    {
      std::lock_guard l(session_mutex());
      if (session_locked().phase != Phase::recording && session_locked().phase != Phase::paused) return;
      if (session_locked().recorder) {
        RecorderProcess p = std::move(*session_locked().recorder);
        session_locked().recorder.reset();
        p.told_to_discard = true;
        if (p.input) p.input->send("discard");
        end_recorder_process(std::move(p));
      }
      target = session_locked().target;
    }
    if (!target) return;
    end_recording_overlays(session_hooks());
    count_down_then_go(*target);
  } else if (action == "stop") {
    stop_recording();
  } else if (action == "keep") {
    clear_escape_press();
    emit_bar_state();
  } else {
    log::warn(kVideo, "Unknown bar action {}", action);
  }
}

void throw_take_away() {
  {
    std::lock_guard l(session_mutex());
    const Phase p = session_locked().phase;
    if (p != Phase::starting && p != Phase::recording && p != Phase::paused) return;
    if (session_locked().recorder) {
      session_locked().recorder->told_to_discard = true;
      send_recorder_command_locked(session_locked(), "discard");
    }
  }
  const auto h = session_hooks();
  end_recording_overlays(h);
  hide_camera(h, "the take was thrown away");
}

// --- Stopping --------------------------------------------------------------------------------------

void stop_recording() {
  std::chrono::seconds wait;
  std::uint64_t number;
  TargetPlace place;
  {
    std::lock_guard l(session_mutex());
    if (session_locked().phase != Phase::recording && session_locked().phase != Phase::paused) return;
    session_locked().phase = Phase::stopping;
    if (session_locked().segment_running) {
      const std::uint64_t now = clock_ms();
      session_locked().recorded_before_ms +=
          now > session_locked().segment_started_ms ? now - session_locked().segment_started_ms : 0;
      session_locked().segment_running = false;
    }
    wait = watchdog_wait(session_locked().dropped_any, session_locked().recorded_before_ms);
    number = session_locked().session_number;
    place = session_locked().place;
  }
  emit_bar_state();
  const auto h = session_hooks();
  // Where the bubble is now, for the editor to draw the camera's own film there: noted before the
  // stop is sent, since a quick recorder's answer hides the bubble.
  if (h.bubble_window && h.bubble_window() != 0) {
    const std::string shape = h.load_video_settings ? h.load_video_settings().camera_shape : "circle";
    const auto frame = h.bubble_frame ? h.bubble_frame() : std::nullopt;
    std::optional<CameraPlace> noted;
    if (frame) noted = camera_place_from(*frame, place, shape);
    std::lock_guard l(g_camera_place_mutex);
    g_camera_place_at_stop = noted;
  }
  {
    std::lock_guard l(session_mutex());
    if (session_locked().recorder) {
      session_locked().recorder->told_to_discard = true;
      send_recorder_command_locked(session_locked(), "stop");
    }
  }
  hide_camera(h, "the recording is ending");
  const auto scaled = h.scale_wait ? h.scale_wait(wait) : std::chrono::milliseconds(wait);
  (void)try_detach_thread("the recorder's watchdog", [scaled, number] { recorder_watchdog(scaled, number); });
}

void recorder_watchdog(std::chrono::milliseconds wait, std::uint64_t number) {
  std::this_thread::sleep_for(wait);  // sleep_for resumes after a signal for the time left
  std::optional<std::filesystem::path> kept;
  {
    std::lock_guard l(session_mutex());
    if (session_locked().session_number != number || session_locked().phase != Phase::stopping) return;
    // The process is still held and unreaped, so its id cannot belong to anyone else yet.
    if (session_locked().recorder && !session_locked().recorder->exit_status &&
        session_locked().recorder->pid > 0)
      ::kill(session_locked().recorder->pid, SIGKILL);
    kept = session_locked().output_path;
    reset_session_locked(session_locked());
  }
  log::error(kVideo, "The screen recorder did not finish within {} s",
             std::chrono::duration<double>(wait).count());
  const auto h = session_hooks();
  end_recording_overlays(h);
  hide_camera(h, "the recorder did not finish");
  rescue_recording(kept);  // already on the watchdog's own thread
}

void rescue_recording(std::optional<std::filesystem::path> path) {
  recording::play_event_sound(EventSound::error);
  const auto h = session_hooks();
  auto give_up = [] {
    g_camera_in_picture.store(false);
    g_instant_take.store(false);
    queue_video_notice("failed");
  };
  if (!path) return give_up();
  auto kept = h.recover ? h.recover(*path) : recover_recordings(*path);
  if (!kept) {
    log::warn(kVideo, "Nothing of the recording could be kept: {}", kept.message());
    return give_up();
  }
  log::info(kVideo, "Kept {:.1f} s of a recording whose recorder went wrong", kept->seconds);
  if (h.finish_take) h.finish_take(kept->path, kept->bytes, kept->seconds);
  queue_video_notice("kept");
}

}  // namespace pravik::recording

namespace pravik::recording {

nlohmann::ordered_json camera_place_json(const CameraPlace& p) {
  nlohmann::ordered_json j;
  j["x"] = p.x;
  j["y"] = p.y;
  j["size"] = p.size;
  j["shape"] = p.shape;
  return j;
}

std::optional<CameraPlace> camera_place_from(const Rect& bubble, const TargetPlace& place,
                                             const std::string& camera_shape) {
  if (!place.found || !(place.width > 0) || !(place.height > 0) || !(bubble.width > 0)) return std::nullopt;
  CameraPlace p;
  p.x = std::clamp((bubble.x + bubble.width / 2 - place.x) / place.width, 0.0, 1.0);
  p.y = std::clamp((bubble.y + bubble.height / 2 - place.y) / place.height, 0.0, 1.0);
  p.size = std::clamp(bubble.width / std::min(place.width, place.height), 0.12, 0.6);
  p.shape = camera_shape == "rounded" || camera_shape == "portrait" ? camera_shape : "circle";
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.size)) return std::nullopt;
  return p;
}

std::optional<CameraPlace> take_camera_place_at_stop() {
  std::lock_guard l(g_camera_place_mutex);
  return std::exchange(g_camera_place_at_stop, std::nullopt);
}

}  // namespace pravik::recording
