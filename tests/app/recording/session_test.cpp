// The recording session without a display: its tables (targets, bar state, placement, sound
// timing, watchdog), and whole takes driven through a stand-in recorder that speaks the protocol.
#include "app/recording/session.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/commands/events.h"
#include "app/recording/camera.h"
#include "app/recording/ink.h"
#include "app/recording/session_joins.h"
#include "shell/core/main_thread.h"
#include "support/inline_dispatch.h"
#include "support/temp_dir.h"

namespace pravik::recording {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// --- Tables ----------------------------------------------------------------------------------------

TEST(RecordingTarget, ReadsStrictlyAndIgnoresExtraKeys) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"kind":"screen","display":7})", true},
      {R"({"kind":"area","display":1,"x":10.5,"y":20,"width":640,"height":480,"extra":true})", true},
      {R"({"kind":"window","id":4294967295})", true},
      {R"({"kind":"Screen","display":7})", false},
      {R"({"kind":"screen"})", false},
      {R"({"kind":"screen","display":-1})", false},
      {R"({"kind":"screen","display":1.5})", false},
      {R"({"kind":"window","id":4294967296})", false},
      {R"({"kind":"area","display":1,"x":1,"y":2,"width":3})", false},
      {R"({"kind":"area","display":1,"x":"1","y":2,"width":3,"height":4})", false},
      {R"({"display":1})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    auto t = read_target(json::parse(c.text));
    EXPECT_EQ(t.ok(), c.ok) << c.text;
  }
  auto area = read_target(json::parse(cases[1].text));
  ASSERT_TRUE(area);
  EXPECT_EQ(area->kind, Target::Kind::area);
  EXPECT_DOUBLE_EQ(area->x, 10.5);
  EXPECT_DOUBLE_EQ(area->height, 480);
  // The recorder's rectangle keeps the shortest decimals.
  RecordRequest r;
  r.target = record_target(*area);
  auto args = record_arguments(r);
  auto rect = std::find(args.begin(), args.end(), "--rect");
  ASSERT_NE(rect, args.end());
  EXPECT_EQ(*(rect + 1), "10.5,20,640,480");
}

TEST(RecordingTarget, LocatesScreensAreasAndWindows) {
  Shareable s;
  s.displays = {{1, 0, 0, 1440, 900}, {2, 1440, 0, 1920, 1080}};
  s.windows = {{10, "a", "", "", 1300, 100, 400, 300}, {11, "b", "", "", 5000, 5000, 100, 100}};
  auto screen = locate_target({Target::Kind::screen, 2}, s);
  EXPECT_TRUE(screen.found);
  EXPECT_DOUBLE_EQ(screen.x, 1440);
  auto area = locate_target({Target::Kind::area, 2, 10, 20, 300, 200}, s);
  EXPECT_DOUBLE_EQ(area.x, 1450);
  EXPECT_DOUBLE_EQ(area.y, 20);
  EXPECT_EQ(area.display, 2u);
  Target w;
  w.kind = Target::Kind::window;
  w.id = 10;  // centre at x 1500: on the second screen
  EXPECT_EQ(locate_target(w, s).display, 2u);
  w.id = 11;  // off every screen: the first one
  EXPECT_EQ(locate_target(w, s).display, 1u);
  w.id = 99;
  EXPECT_FALSE(locate_target(w, s).found);
  EXPECT_FALSE(locate_target({Target::Kind::screen, 3}, s).found);
  EXPECT_FALSE(locate_target(Target{Target::Kind::window, 0, 0, 0, 0, 0, 10}, Shareable{}).found);
}

TEST(RecordingBar, StateJsonAndHeights) {
  BarState b;
  EXPECT_EQ(
      bar_state_json(b).dump(),
      R"({"phase":"idle","elapsed_ms":0,"warning":null,"ink":{"can":false,"on":false,"hold":false,)"
      R"("explain":false,"shots":0,"thumbs":[]},"takes":{"count":0,"last_seconds":0.0},"resuming":false,)"
      R"("escaping":false})");
  b.warning = BarWarning{WarningKind::recovered, 2.5};
  EXPECT_EQ(bar_state_json(b)["warning"].dump(), R"({"kind":"recovered","missing":2.5})");
  struct Case {
    std::optional<WarningKind> warning;
    bool explain;
    Phase phase;
    std::uint32_t takes;
    bool resuming;
    std::uint32_t height;
  };
  const Case cases[] = {
      {std::nullopt, false, Phase::recording, 0, false, 36},
      {WarningKind::recovered, false, Phase::recording, 0, false, 108},
      {WarningKind::started, false, Phase::recording, 0, false, 76},
      {std::nullopt, true, Phase::recording, 0, false, 88},
      {std::nullopt, false, Phase::paused, 2, false, 88},
      {std::nullopt, false, Phase::paused, 0, false, 36},
      {std::nullopt, false, Phase::paused, 2, true, 36},
      {WarningKind::low_disk, true, Phase::paused, 1, false, 212},
  };
  for (const auto& c : cases) {
    BarState s;
    if (c.warning) s.warning = BarWarning{*c.warning};
    s.ink.explain = c.explain;
    s.phase = c.phase;
    s.takes.count = c.takes;
    s.resuming = c.resuming;
    EXPECT_EQ(bar_panel_height(s), c.height) << phase_name(c.phase) << " " << c.takes;
  }
}

TEST(RecordingBar, WarningsByPrecedenceAndAge) {
  RecordingSession s;
  const std::uint64_t now = 100000;
  s.low_disk = true;
  s.mic_silent = true;
  EXPECT_EQ(build_bar_state_from(s, now).warning->kind, WarningKind::mic_silent);
  s.recovered = true;
  s.recovered_at_ms = now - 7999;
  EXPECT_EQ(build_bar_state_from(s, now).warning->kind, WarningKind::recovered);
  s.recovered_at_ms = now - 8000;  // older than 8 s no longer shows
  EXPECT_EQ(build_bar_state_from(s, now).warning->kind, WarningKind::mic_silent);
  s.restarting = true;
  EXPECT_EQ(build_bar_state_from(s, now).warning->kind, WarningKind::restarting);
  RecordingSession fresh;
  fresh.started_notice = true;
  fresh.started_at_ms = now - 2499;
  EXPECT_EQ(build_bar_state_from(fresh, now).warning->kind, WarningKind::started);
  fresh.started_at_ms = now + 50;  // a later time than now counts as no time
  EXPECT_EQ(build_bar_state_from(fresh, now).warning->kind, WarningKind::started);
  fresh.started_at_ms = now - 2500;
  EXPECT_FALSE(build_bar_state_from(fresh, now).warning);
  fresh.segment_running = true;
  fresh.segment_started_ms = now - 1500;
  fresh.recorded_before_ms = 12300;
  EXPECT_EQ(build_bar_state_from(fresh, now).elapsed_ms, 13800u);
}

TEST(RecordingBar, BodyPlacementBelowAboveAndInside) {
  const Rect frame{0, 25, 1440, 800};
  struct Case {
    Rect target;
    std::optional<std::pair<double, double>> remembered;
    bool is_area;
    std::pair<double, double> want;
  };
  const Case cases[] = {
      {{400, 200, 600, 400}, std::nullopt, true, {530, 612}},               // below
      {{400, 300, 600, 525}, std::nullopt, true, {530, 224}},               // above
      {{0, 25, 1440, 800}, std::nullopt, true, {550, 749}},                 // inside
      {{1300, 200, 140, 100}, std::nullopt, true, {1100, 312}},             // pulled in from the right
      {{400, 200, 600, 400}, std::pair{500.0, 300.0}, true, {530, 612}},    // remembered overlaps the area
      {{400, 200, 600, 400}, std::pair{500.0, 300.0}, false, {500, 300}},   // the same for a window
      {{400, 200, 600, 400}, std::pair{2000.0, 300.0}, false, {530, 612}},  // on another screen
      {{400, 200, 600, 400}, std::pair{1101.0, 300.0}, false, {530, 612}},  // its last column is off
      {{400, 200, 600, 400}, std::pair{20.0, 40.0}, true, {20, 40}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bar_body_position(c.target, frame, frame, c.remembered, c.is_area), c.want)
        << c.target.x << "," << c.target.y;
  }
  // Without the screen's frame the remembered place is never used.
  EXPECT_EQ(
      bar_body_position({400, 200, 600, 400}, {400, 200, 600, 400}, std::nullopt, std::pair{0.0, 0.0}, false),
      (std::pair{530.0, 524.0}));
}

TEST(RecordingCountdown, PlacementInsideTheVisibleFrame) {
  struct Case {
    Rect target, bounds;
    Rect want;
  };
  const Case cases[] = {
      {{0, 0, 1440, 900}, {0, 25, 1440, 800}, {550, 330, 340, 240}},
      {{0, 0, 200, 200}, {0, 0, 200, 900}, {0, 0, 340, 240}},              // a frame narrower than 340
      {{1300, 100, 200, 100}, {0, 25, 1440, 800}, {1100, 30, 340, 240}},   // pulled left
      {{100, 800, 200, 200}, {0, 25, 1440, 800}, {30, 585, 340, 240}},     // kept above the foot
      {{100, 100, 400, 300}, {100, 100, 400, 300}, {130, 130, 340, 240}},  // no screen: inside the target
  };
  for (const auto& c : cases) EXPECT_EQ(countdown_frame(c.target, c.bounds), c.want) << c.target.x;
}

TEST(RecordingSound, StartSoundDelays) {
  struct Case {
    OutputFacts out;
    std::optional<std::string> selected;
    int want;
  };
  const Case cases[] = {
      {{}, std::nullopt, 330},  // no device known: floor 60
      {{true, 20, false}, std::nullopt, 330},
      {{true, 120, false}, "Default", 390},      // "default" in any case names no device
      {{true, 100, true}, std::nullopt, 520},    // Bluetooth under 250 ms
      {{true, 10, false}, "USB Speakers", 430},  // a named device adds 100
      {{true, 900, true}, "Headset", 670},       // never above 670
  };
  for (const auto& c : cases) EXPECT_EQ(sound_delay(c.out, c.selected).count(), c.want);
}

TEST(RecordingStop, CameraPlaceAtStop) {
  const TargetPlace place{true, 100, 50, 800, 400, 1};
  struct Case {
    Rect bubble;
    std::string shape;
    std::optional<CameraPlace> want;
  };
  const Case cases[] = {
      // Centre at (500, 250): the middle; 200 wide against the shorter side 400.
      {{400, 150, 200, 200}, "rounded", CameraPlace{0.5, 0.5, 0.5, "rounded"}},
      // Outside the place and tiny: limited to the edge and the smallest size.
      {{-500, 900, 20, 20}, "portrait", CameraPlace{0, 1, 0.12, "portrait"}},
      // Too wide, and a shape the editor does not know.
      {{100, 50, 390, 390}, "hexagon", CameraPlace{0.24375, 0.4875, 0.6, "circle"}},
      {{100, 50, 0, 0}, "circle", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = camera_place_from(c.bubble, place, c.shape);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.bubble.x;
    if (!got) continue;
    EXPECT_NEAR(got->x, c.want->x, 1e-9);
    EXPECT_NEAR(got->y, c.want->y, 1e-9);
    EXPECT_NEAR(got->size, c.want->size, 1e-9);
    EXPECT_EQ(got->shape, c.want->shape);
  }
  EXPECT_FALSE(camera_place_from({0, 0, 10, 10}, TargetPlace{}, "circle"));
  EXPECT_FALSE(camera_place_from({0, 0, 10, 10}, TargetPlace{true, 0, 0, 0, 300, 1}, "circle"));
  EXPECT_EQ(camera_place_json({0.25, 1, 0.2, "portrait"}).dump(),
            R"({"x":0.25,"y":1.0,"size":0.2,"shape":"portrait"})");
}

TEST(RecordingStop, WatchdogWaits) {
  EXPECT_EQ(watchdog_wait(false, 120000).count(), 15);
  EXPECT_EQ(watchdog_wait(true, 120000).count(), 57);
  EXPECT_EQ(watchdog_wait(true, 9999).count(), 45);
  EXPECT_EQ(watchdog_wait(true, 0).count(), 45);
}

// --- Whole takes with a stand-in recorder ----------------------------------------------------------

class Sink : public commands::EventSink {
 public:
  Status deliver(const std::string& event, const json& payload,
                 const commands::EventTarget& target) override {
    std::lock_guard l(m);
    events.push_back({target.label.value_or("*"), event, payload});
    return {};
  }
  struct Event {
    std::string label, name;
    json payload;
  };
  std::vector<Event> of(const std::string& name) {
    std::lock_guard l(m);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::mutex m;
  std::vector<Event> events;
};

// The protocol in a few lines of shell: "ready", then one answer per command. With IGNORE_STOP the
// stop is never answered, as a hung recorder would.
constexpr const char* kStandIn = R"(#!/bin/sh
all="$*"
out=""
while [ $# -gt 0 ]; do
  case "$1" in --out) out="$2"; shift;; esac
  shift
done
printf '%s\n' "$all" > "$STAND_IN_LOG"
echo '{"event":"ready"}'
while read -r cmd; do
  echo "$cmd" >> "$STAND_IN_LOG"
  case "$cmd" in
    go) echo '{"event":"started"}';;
    pause) echo '{"event":"paused"}'; echo '{"event":"takes","count":1,"last":1.5,"kept":1.5}';;
    resume) echo '{"event":"resumed"}';;
    stop)
      if [ -n "$IGNORE_STOP" ]; then continue; fi
      : > "$out"
      echo "{\"event\":\"stopped\",\"path\":\"$out\",\"seconds\":2.5,\"bytes\":0}"
      exit 0;;
    discard) rm -f "$out"; echo '{"event":"discarded"}'; exit 0;;
  esac
done
)";

template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class RecordingTake : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.path() / "stand-in";
    std::ofstream(program) << kStandIn;
    ::chmod(program.c_str(), 0755);
    log_file = dir.path() / "commands.log";
    ::setenv("STAND_IN_LOG", log_file.c_str(), 1);
    ::unsetenv("IGNORE_STOP");
    sink = std::make_shared<Sink>();
    commands::set_event_sink(sink);
    set_chooser_listing(Result<Shareable>(Shareable{{{1, 0, 0, 1280, 800}}, {}}));
    hooks.data_dir = [d = dir.path()]() -> Result<std::filesystem::path> { return d; };
    hooks.recorder_path = [p = program]() -> Result<std::filesystem::path> { return p; };
    hooks.load_video_settings = [s = seen_] { return s->settings; };
    hooks.audio_feedback_on = [] { return false; };
    hooks.finish_take = [s = seen_](const std::filesystem::path& p, std::uint64_t, double seconds) {
      std::lock_guard l(s->m);
      s->finished.push_back({p, seconds});
    };
    hooks.deliver_notice = [s = seen_](const std::string& w) {
      std::lock_guard l(s->m);
      s->notices.push_back(w);
    };
    hooks.hide_camera_picture = [s = seen_](const std::string& why) {
      std::lock_guard l(s->m);
      s->camera_reasons.push_back(why);
    };
    set_session_hooks(hooks);
  }
  void TearDown() override {
    {
      std::lock_guard l(session_mutex());
      reset_session_locked(session_locked());
    }
    set_session_hooks({});
    commands::set_event_sink(nullptr);
  }
  std::string commands_seen() {
    std::ifstream in(log_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void start(const Target& t) {
    set_video_phase(Phase::choosing);
    video_choose(t);
  }

  // What the hooks record outlives the test: the recorder's reader threads are detached and may
  // still call a hook they copied while the fixture is being taken down.
  struct Seen {
    VideoSettings settings;
    std::mutex m;
    std::vector<std::pair<std::filesystem::path, double>> finished;
    std::vector<std::string> notices, camera_reasons;
    std::atomic<bool> alt_free{true};
    std::atomic<std::uint32_t> bubble{0};
    std::atomic<int> claims{0}, claims_let_go{0};
    std::string claimed_for;
    std::vector<bool> controls;
    std::vector<std::optional<Rect>> picks;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();

  testing::TempDir dir{"session"};
  std::filesystem::path program, log_file;
  std::shared_ptr<Sink> sink;
  SessionHooks hooks;
  VideoSettings& settings = seen_->settings;
  std::mutex& m = seen_->m;
  std::vector<std::pair<std::filesystem::path, double>>& finished = seen_->finished;
  std::vector<std::string>& notices = seen_->notices;
  std::vector<std::string>& camera_reasons = seen_->camera_reasons;
};

TEST_F(RecordingTake, InstantPauseResumeStopHandsOverTheTake) {
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  EXPECT_TRUE(sink->of("video-countdown-starts").empty());  // Instant: no countdown
  video_bar_command("pause");
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::paused; }));
  ASSERT_TRUE(eventually([] { return build_bar_state().takes.count == 1; }));
  EXPECT_EQ(build_bar_state().elapsed_ms, 1500u);  // the kept seconds while paused
  // The takes row, beside the Instant start's notice while that still shows.
  const BarState paused = build_bar_state();
  EXPECT_EQ(bar_panel_height(paused) - (paused.warning ? 40u : 0u), 88u);
  video_bar_command("pause");  // carries on: no take was thrown away
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  stop_recording();
  ASSERT_TRUE(eventually([this] {
    std::lock_guard l(m);
    return !finished.empty();
  }));
  EXPECT_EQ(video_phase(), Phase::idle);
  std::lock_guard l(m);
  EXPECT_EQ(finished[0].first.parent_path(), dir.path() / "videos");
  EXPECT_EQ(finished[0].first.extension(), ".mp4");
  EXPECT_DOUBLE_EQ(finished[0].second, 2.5);
  EXPECT_EQ(commands_seen().substr(commands_seen().find('\n') + 1), "go\npause\nresume\nstop\n");
  EXPECT_FALSE(sink->of("video-bar-state").empty());
}

TEST_F(RecordingTake, StudioCountsDownThenGoes) {
  settings.mode = RecordingMode::studio;
  set_session_hooks(hooks);
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  auto starts = sink->of("video-countdown-starts");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].payload, true);
  std::vector<int> shown;
  for (const auto& e : sink->of("video-countdown")) shown.push_back(e.payload.get<int>());
  EXPECT_EQ(shown, (std::vector<int>{3, 2, 1, 0}));
  EXPECT_FALSE(countdown_number());
  EXPECT_EQ(build_bar_state().phase, Phase::recording);
}

TEST_F(RecordingTake, EscapeTwiceDiscardsAndLeavesNoFile) {
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  note_escape_press();
  EXPECT_TRUE(build_bar_state().escaping);
  video_bar_command("keep");
  EXPECT_FALSE(build_bar_state().escaping);
  throw_take_away();
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::idle; }));
  std::error_code ec;
  std::size_t files = 0;
  for (auto it = std::filesystem::directory_iterator(dir.path() / "videos", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++files;
  EXPECT_EQ(files, 0u);
  EXPECT_NE(commands_seen().find("discard"), std::string::npos);
  std::lock_guard l(m);
  EXPECT_TRUE(finished.empty());
}

TEST_F(RecordingTake, WatchdogKillsAHungRecorderAndRescuesTheTake) {
  ::setenv("IGNORE_STOP", "1", 1);
  std::filesystem::path recovered_from;
  hooks.scale_wait = [](std::chrono::seconds) { return std::chrono::milliseconds(300); };
  hooks.recover = [&](const std::filesystem::path& p) -> Result<Kept> {
    recovered_from = p;
    return Kept{p, 1.25, 10, true, false};
  };
  set_session_hooks(hooks);
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  pid_t pid;
  {
    std::lock_guard l(session_mutex());
    pid = session_locked().recorder->pid;
  }
  stop_recording();
  EXPECT_EQ(video_phase(), Phase::stopping);
  ASSERT_TRUE(eventually([this] {
    std::lock_guard l(m);
    return !notices.empty();
  }));
  EXPECT_EQ(video_phase(), Phase::idle);
  std::lock_guard l(m);
  EXPECT_EQ(notices, (std::vector<std::string>{"kept"}));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_DOUBLE_EQ(finished[0].second, 1.25);
  EXPECT_EQ(finished[0].first, recovered_from);
  // The killed process is gone (reaped), and it was the stand-in.
  EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; }));
}

TEST_F(RecordingTake, StaleEventsAndCommandsOutsideTheirPhaseChangeNothing) {
  // A pick outside the chooser phase starts nothing.
  video_choose({Target::Kind::screen, 1});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(video_phase(), Phase::idle);
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  std::uint64_t number;
  {
    std::lock_guard l(session_mutex());
    number = session_locked().session_number;
  }
  handle_recorder_event(number - 1, Paused{});
  handle_recorder_event(number + 7, Stopped{"x.mp4", 1, 1});
  EXPECT_EQ(video_phase(), Phase::recording);
  video_bar_command("drop");   // not paused: nothing
  video_bar_command("Pause");  // not an action word
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(video_phase(), Phase::recording);
  EXPECT_EQ(commands_seen().find("drop"), std::string::npos);
  // An event handled with the session's own number acts.
  handle_recorder_event(number, Alert{AlertKind::LowDisk, true});
  EXPECT_EQ(build_bar_state().warning->kind, WarningKind::low_disk);
  handle_recorder_event(number, Interrupted{});
  EXPECT_EQ(build_bar_state().warning->kind, WarningKind::restarting);
  handle_recorder_event(number, Recovered{0.04});
  EXPECT_EQ(build_bar_state().warning->kind, WarningKind::recovered);
}

TEST_F(RecordingTake, RecorderThatQuitsIsRescuedAndExitedWhileIdleIsIgnored) {
  handle_recorder_event(0, Exited{});  // idle: nothing at all
  EXPECT_TRUE(notices.empty());
  hooks.recorder_path = []() -> Result<std::filesystem::path> {
    return std::filesystem::path("/nonexistent/screen-recorder");
  };
  set_session_hooks(hooks);
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::idle; }));
  // A recorder that could not start: the start failed, nothing was handed on.
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(m);
  EXPECT_TRUE(finished.empty());
  EXPECT_NE(std::find(camera_reasons.begin(), camera_reasons.end(), "the recording could not start"),
            camera_reasons.end());
}

TEST_F(RecordingTake, ChooserDataWaitsForTheListingAndFiltersWindows) {
  set_chooser_listing(std::nullopt);
  auto still = video_chooser_data(1, 50ms);
  EXPECT_FALSE(still);
  EXPECT_EQ(still.message(), "Still listing windows");
  std::thread later([] {
    std::this_thread::sleep_for(50ms);
    Shareable s;
    s.displays = {{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}};
    s.windows = {{7, "a", "b", "t", 50, 10, 100, 20}, {8, "c", "", "", 100, 0, 10, 10}};
    set_chooser_listing(Result<Shareable>(s));
  });
  set_chooser_facts({{2, 12, false}, {1, 0, false}});
  auto data = video_chooser_data(1, 20s);
  later.join();
  ASSERT_TRUE(data) << data.message();
  ASSERT_EQ((*data)["windows"].size(), 1u);  // the window at x 100 only touches the edge
  auto second = video_chooser_data(2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["windows"].size(), 2u);
  EXPECT_EQ((*second)["windows"][0]["x"], -50.0);
  EXPECT_EQ((*second)["home"], true);  // no pointer flag: the first fact counts
  EXPECT_EQ((*second)["foot"], 12.0);
  EXPECT_EQ((*data)["home"], false);
  EXPECT_EQ(video_chooser_data(9).message(), "No such screen");
}

// The session joined to the real ink code, with the bubble, the headset and the main thread's
// window steps standing in (a main loop with no windows answers the steps at once).
class JoinedTake : public RecordingTake {
 protected:
  void SetUp() override {
    RecordingTake::SetUp();
    loop_ = g_main_loop_new(nullptr, FALSE);
    main_ = std::thread([this] {
      shell::mark_main_thread();
      g_main_loop_run(loop_);
    });
    ASSERT_TRUE(eventually([] { return shell::run_on_main<bool>([] { return true; }).value_or(false); }));
    commands::command_type_collector(registry_);
    register_ink_commands(registry_);
    join_session_features(hooks, {[s = seen_] { return s->alt_free.load(); }, {}});
    hooks.bubble_window = [s = seen_] { return s->bubble.load(); };
    hooks.bubble_frame = []() -> std::optional<Rect> { return Rect{400, 150, 200, 200}; };
    hooks.bubble_controls = [s = seen_](bool on) {
      std::lock_guard l(s->m);
      s->controls.push_back(on);
    };
    hooks.camera_pick = [s = seen_](const std::optional<Rect>& r) {
      std::lock_guard l(s->m);
      s->picks.push_back(r);
    };
    hooks.hide_camera_picture = [s = seen_](const std::string& why) {
      s->bubble = 0;
      std::lock_guard l(s->m);
      s->camera_reasons.push_back(why);
    };
    hooks.claim_headset = [s = seen_](const std::optional<std::string>& mic) -> std::shared_ptr<void> {
      s->claimed_for = mic.value_or("usual");
      ++s->claims;
      return std::shared_ptr<void>(new int(0), [s](void* p) {
        delete static_cast<int*>(p);
        ++s->claims_let_go;
      });
    };
    set_session_hooks(hooks);
    set_chooser_listing(Result<Shareable>(Shareable{{{1, 0, 0, 1280, 800}}, {}}));
  }
  void TearDown() override {
    RecordingTake::TearDown();
    end_ink();
    set_ink_hooks({});
    set_camera_hooks({});
    g_main_loop_quit(loop_);
    main_.join();
    g_main_loop_unref(loop_);
  }
  std::vector<json> ink_events(const std::string& name) {
    std::vector<json> out;
    for (const auto& e : sink->of(name))
      if (e.label == "video_ink") out.push_back(e.payload);
    return out;
  }
  std::uint64_t number() {
    std::lock_guard l(session_mutex());
    return session_locked().session_number;
  }

  GMainLoop* loop_ = nullptr;
  std::thread main_;
  commands::CommandRegistry registry_;
  commands::StateRegistry states_;
  pravik::testing::InlineDispatch call_{registry_, states_};
  std::atomic<bool>& alt_free = seen_->alt_free;
  std::atomic<std::uint32_t>& bubble = seen_->bubble;
  std::atomic<int>& claims = seen_->claims;
  std::atomic<int>& claims_let_go = seen_->claims_let_go;
  std::string& claimed_for = seen_->claimed_for;
  std::vector<bool>& controls = seen_->controls;
  std::vector<std::optional<Rect>>& picks = seen_->picks;
};

TEST_F(JoinedTake, InkAndBubbleFollowTheTakeFromPickToStop) {
  settings.camera = true;
  settings.camera_shape = "portrait";
  settings.microphone = "mic-7";
  set_session_hooks(hooks);
  set_video_phase(Phase::choosing);
  // The chooser's pick moves the bubble; a pick that is not on screen hides it.
  video_chooser_ready(Target{Target::Kind::area, 1, 10, 20, 300, 200});
  video_chooser_ready(Target{Target::Kind::screen, 9});
  bubble = 77;  // the bubble shows
  video_choose({Target::Kind::area, 1, 100, 50, 800, 400});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  {
    std::lock_guard l(m);
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[0], (Rect{10, 20, 300, 200}));
    EXPECT_FALSE(picks[1]);
    EXPECT_EQ(controls, std::vector<bool>{false});  // the pick hides the bubble's own bar
  }
  // The bubble is filmed into an area take, and the headset is claimed for the microphone.
  EXPECT_NE(commands_seen().find("--camera-window 77"), std::string::npos) << commands_seen();
  EXPECT_EQ(claims.load(), 1);
  EXPECT_EQ(claimed_for, "mic-7");
  EXPECT_EQ(claims_let_go.load(), 0);

  // The take's ink: drawing is possible on an area, and holding Alt draws.
  const std::uint64_t take = number();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ink_mutex());
    return ink_state().take == take;
  }));
  {
    std::lock_guard lock(ink_mutex());
    EXPECT_TRUE(ink_state().can);
    EXPECT_TRUE(ink_state().hold);
    EXPECT_EQ(ink_state().area, (Rect{100, 50, 800, 400}));
  }
  EXPECT_TRUE(build_bar_state().ink.can);
  ASSERT_FALSE(ink_events("video-ink-mode").empty());
  EXPECT_EQ(ink_events("video-ink-mode").back(), (json{{"take", take}, {"on", false}}));
  // A finished stroke and drawing switched on reach the recorder.
  ASSERT_TRUE(call_("video_ink_stroke", {{"down", true}}).ok);
  ASSERT_TRUE(call_("video_ink_stroke", {{"down", false}}).ok);
  json mark = {{"id", 3}, {"x1", 5}, {"y1", 6}, {"x2", 50}, {"y2", 60}, {"drawn_ms", 400}};
  ASSERT_TRUE(call_("video_ink_mark", {{"mark", mark}}).ok);
  set_ink_drawing(true);
  ASSERT_TRUE(eventually([&] {
    const auto seen = commands_seen();
    return seen.find("draw on") != std::string::npos && seen.find("mark {\"id\":3") != std::string::npos;
  })) << commands_seen();
  // The pen toggled on, then a pause: pen, marker and page go, the page is cleared.
  ASSERT_TRUE(call_("video_ink_toggle", json::object()).ok);
  ASSERT_TRUE(eventually([] { return build_bar_state().ink.on; }));
  const auto clears_before = ink_events("video-ink-clear").size();
  video_bar_command("pause");
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::paused; }));
  ASSERT_TRUE(eventually([&] { return ink_events("video-ink-clear").size() > clears_before; }));
  {
    std::lock_guard lock(ink_mutex());
    EXPECT_FALSE(ink_state().pen);
    EXPECT_FALSE(ink_state().page);
    EXPECT_EQ(ink_state().take, take);  // paused, not ended
  }
  EXPECT_FALSE(build_bar_state().ink.on);

  // The stop notes the bubble's place, hides it, and ends the ink and the headset claim.
  video_bar_command("pause");
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  stop_recording();
  ASSERT_TRUE(eventually([this] {
    std::lock_guard l(m);
    return !finished.empty();
  }));
  auto place = take_camera_place_at_stop();
  ASSERT_TRUE(place) << [this] {
    std::lock_guard l(m);
    std::string all;
    for (const auto& r : camera_reasons) all += r + "; ";
    return all;
  }();
  EXPECT_EQ(*place, (CameraPlace{0.5, 0.5, 0.5, "portrait"}));
  EXPECT_FALSE(take_camera_place_at_stop());  // taken once
  {
    std::lock_guard lock(ink_mutex());
    EXPECT_EQ(ink_state().take, 0u);
    EXPECT_FALSE(ink_state().drawing);  // drawing was switched off, the pen pointer put away
  }
  EXPECT_EQ(ink_events("video-ink-mode").back(), (json{{"take", 0}, {"on", false}}));
  ASSERT_TRUE(eventually([this] { return claims_let_go.load() == 1; }));
  std::lock_guard l(m);
  EXPECT_NE(std::find(camera_reasons.begin(), camera_reasons.end(), "the recording is ending"),
            camera_reasons.end());
}

// A camera streams to one reader: a Studio take films the bubble's camera from the bubble's own
// reader, and no longer from the bubble's window.
TEST_F(JoinedTake, AStudioTakeFilmsTheCameraFromTheBubblesReader) {
  settings.mode = RecordingMode::studio;
  settings.camera = true;
  settings.mic_off = true;
  hooks.share_camera = []() -> std::optional<std::string> { return "/run/cam/camera"; };
  set_session_hooks(hooks);
  bubble = 77;
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  const std::string seen = commands_seen();
  EXPECT_NE(seen.find("--camera --camera-stream /run/cam/camera"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("--camera-window"), std::string::npos) << seen;
  throw_take_away();
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::idle; }));
}

TEST_F(JoinedTake, WindowTakesCannotDrawAndAltShortcutsKeepAltFromDrawing) {
  settings.mic_off = true;
  set_session_hooks(hooks);
  set_chooser_listing(
      Result<Shareable>(Shareable{{{1, 0, 0, 1280, 800}}, {{5, "a", "", "", 10, 10, 300, 200}}}));
  bubble = 77;
  Target window;
  window.kind = Target::Kind::window;
  window.id = 5;
  start(window);
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  EXPECT_EQ(commands_seen().find("--camera-window"), std::string::npos);  // a window take never films it
  EXPECT_EQ(claims.load(), 0);                                            // no microphone, no claim
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ink_mutex());
    return ink_state().take == number();
  }));
  EXPECT_FALSE(build_bar_state().ink.can);
  // The pen cannot draw here: the bar explains why instead.
  ASSERT_TRUE(call_("video_ink_toggle", json::object()).ok);
  ASSERT_TRUE(eventually([] { return build_bar_state().ink.explain; }));
  EXPECT_FALSE(build_bar_state().ink.on);
  throw_take_away();
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::idle; }));
  EXPECT_FALSE(take_camera_place_at_stop());  // thrown away, not stopped: nothing noted

  // An Alt-only shortcut: an area take can draw with the pen, but holding Alt does not.
  alt_free = false;
  start({Target::Kind::screen, 1});
  ASSERT_TRUE(eventually([] { return video_phase() == Phase::recording; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ink_mutex());
    return ink_state().take == number();
  }));
  std::lock_guard lock(ink_mutex());
  EXPECT_TRUE(ink_state().can);
  EXPECT_FALSE(ink_state().hold);
}

}  // namespace
}  // namespace pravik::recording
