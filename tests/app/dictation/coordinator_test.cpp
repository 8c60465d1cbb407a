// The coordinator's timing rules as scripts of timed inputs: debounce, the 50 ms held-back
// release, held keys, taps that lock a recording on, the remembered press, finish and cancel in
// each stage; then the thread with its real clock and a closed channel.
#include "app/dictation/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace pravik::dictation {
namespace {

using std::chrono::milliseconds;
using Kind = ActionRequest::Kind;
using Stage = CoordinatorCore::Stage;
constexpr auto kT = ShortcutActivation::toggle;
constexpr auto kP = ShortcutActivation::push_to_talk;
constexpr auto kH = ShortcutActivation::hold_or_toggle;

struct Step {
  enum Type { press, release, signal, finish, cancel, drained, tick } type;
  int at_ms = 0;
  const char* binding = "transcribe";
  ShortcutActivation activation = kT;
  int threshold_ms = 300;
  bool was_recording = false;
};

Step press(int t, ShortcutActivation a, const char* b = "transcribe") {
  return {Step::press, t, b, a};
}
Step release(int t, ShortcutActivation a, const char* b = "transcribe") {
  return {Step::release, t, b, a};
}
Step signal(int t, const char* b = "transcribe") {
  return {Step::signal, t, b, kT, 0};
}
Step finish(int t) {
  return {Step::finish, t};
}
Step cancel(int t, bool was_recording = false) {
  return {Step::cancel, t, "", kT, 0, was_recording};
}
Step drained(int t) {
  return {Step::drained, t};
}
Step tick(int t) {
  return {Step::tick, t};
}

struct Outcome {
  std::vector<ActionRequest> requests;
  Stage stage;
  bool locked;
  bool remembered;
};

// Runs the script; the start action "records" unless start_fails is set. Before each step every
// deadline that has passed by then fires, as the thread's timed wait would.
Outcome run(const std::vector<Step>& script, bool start_fails = false) {
  std::vector<ActionRequest> requests;
  CoordinatorCore core([&](const ActionRequest& r) {
    requests.push_back(r);
    return !start_fails;
  });
  const Instant zero = Clock::now();
  for (const Step& s : script) {
    const Instant at = zero + milliseconds(s.at_ms);
    while (core.deadline() && *core.deadline() <= at) core.deadline_passed();
    switch (s.type) {
      case Step::press:
      case Step::release:
        core.handle(InputMsg{s.binding, std::string("key:") + s.binding, s.type == Step::press, s.activation,
                             milliseconds(s.threshold_ms), false, at});
        break;
      case Step::signal:
        core.handle(InputMsg{s.binding, "SIGUSR2", true, kT, std::chrono::nanoseconds(0), true, at});
        break;
      case Step::finish:
        core.handle(FinishMsg{});
        break;
      case Step::cancel:
        core.handle(CancelMsg{s.was_recording});
        break;
      case Step::drained:
        core.handle(ProcessingFinishedMsg{});
        break;
      case Step::tick:
        break;
    }
  }
  return {requests, core.stage(), core.recording_locked(), core.has_remembered_press()};
}

std::vector<Kind> kinds(const Outcome& o) {
  std::vector<Kind> k;
  for (const auto& r : o.requests) k.push_back(r.kind);
  return k;
}

struct Case {
  const char* name;
  std::vector<Step> script;
  std::vector<Kind> requests;
  Stage stage;
  bool locked = false;
  bool remembered = false;
};

class CoordinatorRules : public ::testing::TestWithParam<Case> {};

TEST_P(CoordinatorRules, ActsAsTheRulesSay) {
  const Case& c = GetParam();
  Outcome o = run(c.script);
  EXPECT_EQ(kinds(o), c.requests);
  EXPECT_EQ(o.stage, c.stage);
  EXPECT_EQ(o.locked, c.locked);
  EXPECT_EQ(o.remembered, c.remembered);
}

const Kind kS = Kind::start, kX = Kind::stop;

INSTANTIATE_TEST_SUITE_P(
    Timing, CoordinatorRules,
    ::testing::Values(
        // Debounce: 29 ms after the accepted press is dropped, 30 ms is taken; a dropped press does
        // not move the reference point.
        Case{"press_29ms_after_is_debounced", {press(0, kT), press(29, kT)}, {kS}, Stage::recording, true},
        Case{"press_30ms_after_is_taken", {press(0, kT), press(30, kT)}, {kS, kX}, Stage::processing},
        Case{"dropped_press_keeps_reference",
             {press(0, kT), press(20, kT), press(35, kT)},
             {kS, kX},
             Stage::processing},
        Case{"press_stamped_earlier_is_dropped",
             {press(100, kT), press(50, kT)},
             {kS},
             Stage::recording,
             true},
        // Toggles from a signal are never debounced and leave the reference alone.
        Case{"two_signals_10ms_apart", {signal(0), signal(10)}, {kS, kX}, Stage::processing},
        Case{"signal_does_not_move_debounce",
             {press(0, kT), signal(25), drained(26), press(40, kT)},
             {kS, kX, kS},
             Stage::recording,
             true},
        // Push-to-talk: a bounce within 50 ms cancels out; a release alone stops after 50 ms.
        Case{"ptt_bounce_keeps_recording",
             {press(0, kP), release(100, kP), press(120, kP), tick(400)},
             {kS},
             Stage::recording},
        Case{"ptt_release_stops_after_50ms",
             {press(0, kP), release(100, kP), tick(149)},
             {kS},
             Stage::recording},
        Case{"ptt_release_stops_at_deadline",
             {press(0, kP), release(100, kP), tick(150)},
             {kS, kX},
             Stage::processing},
        Case{"ptt_release_before_start_stops",
             {press(0, kP), release(10, kP), tick(60)},
             {kS, kX},
             Stage::processing},
        Case{"ptt_second_press_is_held_key", {press(0, kP), press(200, kP)}, {kS}, Stage::recording},
        Case{"ptt_second_release_while_pending_stops",
             {press(0, kP), release(100, kP), release(110, kP)},
             {kS, kX},
             Stage::processing},
        // Hold-or-toggle with a 300 ms threshold: the held time runs from press to release.
        Case{"tap_locks_recording_on",
             {press(0, kH), release(120, kH), tick(400)},
             {kS},
             Stage::recording,
             true},
        Case{"tap_then_press_stops",
             {press(0, kH), release(120, kH), tick(400), press(500, kH)},
             {kS, kX},
             Stage::processing},
        Case{"hold_of_threshold_stops",
             {press(0, kH), release(300, kH), tick(350)},
             {kS, kX},
             Stage::processing},
        Case{"hold_just_under_threshold_locks",
             {press(0, kH), release(299, kH), tick(600)},
             {kS},
             Stage::recording,
             true},
        Case{"release_after_lock_is_ignored",
             {press(0, kH), release(100, kH), tick(200), release(800, kH), tick(900)},
             {kS},
             Stage::recording,
             true},
        // Toggle ignores releases.
        Case{"toggle_ignores_release",
             {press(0, kT), release(100, kT), tick(500)},
             {kS},
             Stage::recording,
             true},
        // Another binding while one records.
        Case{"other_binding_press_ignored",
             {press(0, kT), press(100, kT, "transcribe_with_post_process")},
             {kS},
             Stage::recording,
             true},
        Case{"other_binding_reverse_ignored",
             {press(0, kT, "transcribe_with_post_process"), press(100, kT)},
             {kS},
             Stage::recording,
             true},
        // The remembered press.
        Case{"toggle_press_while_busy_is_remembered",
             {press(0, kT), press(100, kT), press(200, kT)},
             {kS, kX},
             Stage::processing,
             false,
             true},
        Case{"second_press_while_busy_forgets",
             {press(0, kT), press(100, kT), press(200, kT), press(300, kT)},
             {kS, kX},
             Stage::processing},
        Case{"drained_starts_remembered",
             {press(0, kT), press(100, kT), press(200, kT), drained(300)},
             {kS, kX, kS},
             Stage::recording,
             true},
        Case{"drained_with_nothing_remembered",
             {press(0, kT), press(100, kT), drained(200)},
             {kS, kX},
             Stage::idle},
        Case{"ptt_hold_while_busy_is_forgotten",
             {press(0, kP), release(100, kP), tick(200), press(300, kP), release(400, kP), tick(460),
              drained(500)},
             {kS, kX},
             Stage::idle},
        Case{"hold_tap_while_busy_starts_locked",
             {press(0, kH), release(500, kH), tick(600), press(700, kH), release(750, kH), tick(810),
              drained(900)},
             {kS, kX, kS},
             Stage::recording,
             true},
        Case{"other_binding_while_pending_is_ignored",
             {press(0, kT), press(100, kT), press(200, kT), press(300, kT, "transcribe_with_post_process")},
             {kS, kX},
             Stage::processing,
             false,
             true},
        // Finish.
        Case{"finish_while_idle", {finish(0)}, {}, Stage::idle},
        Case{"finish_while_recording_stops", {press(0, kT), finish(100)}, {kS, kX}, Stage::processing},
        Case{"finish_while_processing",
             {press(0, kT), press(100, kT), finish(200)},
             {kS, kX},
             Stage::processing},
        // Cancel in each stage.
        Case{"cancel_while_idle", {cancel(0)}, {}, Stage::idle},
        Case{"cancel_while_recording", {press(0, kT), cancel(100)}, {kS}, Stage::idle},
        Case{"cancel_with_pending_release",
             {press(0, kP), release(100, kP), cancel(120), tick(400)},
             {kS},
             Stage::idle},
        Case{"cancel_while_processing_keeps_stage",
             {press(0, kT), press(100, kT), press(200, kT), cancel(300)},
             {kS, kX},
             Stage::processing},
        Case{"cancel_while_processing_then_drained_stays_idle",
             {press(0, kT), press(100, kT), press(200, kT), cancel(300), drained(400)},
             {kS, kX},
             Stage::idle},
        Case{"press_after_cancel_starts_again",
             {press(0, kT), cancel(100), press(200, kT)},
             {kS, kS},
             Stage::recording,
             true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Coordinator, StartThatDoesNotRecordReturnsToIdleAndTheNextPressStartsAgain) {
  Outcome o = run({press(0, kT), press(100, kT)}, /*start_fails=*/true);
  ASSERT_EQ(kinds(o), (std::vector<Kind>{kS, kS}));
  EXPECT_EQ(o.stage, Stage::idle);
}

TEST(Coordinator, StopCarriesTheShortcutTextOfItsCause) {
  Outcome o = run({press(0, kT), finish(100)});
  ASSERT_EQ(o.requests.size(), 2u);
  EXPECT_EQ(o.requests[0], (ActionRequest{kS, "transcribe", "key:transcribe"}));
  EXPECT_EQ(o.requests[1], (ActionRequest{kX, "transcribe", "overlay-done"}));
}

// A stop says how the key ended the recording: let go after a hold, or pressed again after a tap
// locked it on (or in press-to-start, press-to-stop); a stop no key made says neither.
TEST(Coordinator, StopSaysWhetherTheKeyWasHeld) {
  const struct {
    const char* name;
    std::vector<Step> script;
    std::optional<bool> held;
  } cases[] = {
      {"held past the threshold", {press(0, kH), release(2000, kH), tick(2100)}, true},
      {"held just past the threshold", {press(0, kH), release(300, kH), tick(400)}, true},
      {"tap, then tap",
       {press(0, kH), release(90, kH), press(3000, kH), release(3080, kH), tick(3200)},
       false},
      {"tap, then a long press",
       {press(0, kH), release(90, kH), press(3000, kH), release(4500, kH), tick(4600)},
       false},
      {"press to start, press to stop",
       {press(0, kT), release(80, kT), press(3000, kT), release(3080, kT)},
       false},
      {"push-to-talk", {press(0, kP), release(120, kP), tick(200)}, true},
      {"the pill's finish", {press(0, kH), release(90, kH), finish(3000)}, std::nullopt},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.script);
    ASSERT_EQ(kinds(o), (std::vector<Kind>{Kind::start, Kind::stop})) << c.name;
    EXPECT_EQ(o.requests[0].held, std::nullopt) << c.name;
    EXPECT_EQ(o.requests[1].held, c.held) << c.name;
  }
}

TEST(Coordinator, DurationTextCarriesItsUnit) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> cases[] = {{180'000'000, "180ms"},
                                                   {1'250'000'000, "1.25s"},
                                                   {30'000'000'000, "30s"},
                                                   {1'500, "1.5µs"},
                                                   {12, "12ns"},
                                                   {0, "0ns"},
                                                   {120'500'000, "120.5ms"}};
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(nanoseconds(ns)), text) << ns;
}

// The thread: a push-to-talk release is acted on when its 50 ms have passed, with no message.
TEST(CoordinatorThread, HeldBackReleaseStopsOnItsDeadline) {
  std::mutex m;
  std::vector<ActionRequest> seen;
  auto c = TranscriptionCoordinator::start([&](const ActionRequest& r) {
    std::lock_guard l(m);
    seen.push_back(r);
    return true;
  });
  c->send_input("transcribe", "ctrl+space", true, kP, std::chrono::nanoseconds(0), false);
  c->send_input("transcribe", "ctrl+space", false, kP, std::chrono::nanoseconds(0), false);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(m);
      if (seen.size() == 2) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::lock_guard l(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, kX);
}

TEST(CoordinatorThread, SendsAfterTheThreadEndedAreDropped) {
  auto c = TranscriptionCoordinator::start([](const ActionRequest&) { return true; });
  c->shut_down();
  EXPECT_FALSE(c->send(FinishMsg{}));
  EXPECT_FALSE(c->cancel(true));
  c->send_input("transcribe", "CLI", true, kT, std::chrono::nanoseconds(0), true);  // logs, returns
}

}  // namespace
}  // namespace pravik::dictation
