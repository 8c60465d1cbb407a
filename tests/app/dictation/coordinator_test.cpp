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
constexpr auto T = ShortcutActivation::toggle;
constexpr auto P = ShortcutActivation::push_to_talk;
constexpr auto H = ShortcutActivation::hold_or_toggle;

struct Step {
  enum Type { press, release, signal, finish, cancel, drained, tick } type;
  int at_ms = 0;
  const char* binding = "transcribe";
  ShortcutActivation activation = T;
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
  return {Step::signal, t, b, T, 0};
}
Step finish(int t) {
  return {Step::finish, t};
}
Step cancel(int t, bool was_recording = false) {
  return {Step::cancel, t, "", T, 0, was_recording};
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
        core.handle(InputMsg{s.binding, "SIGUSR2", true, T, std::chrono::nanoseconds(0), true, at});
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

const Kind S = Kind::start, X = Kind::stop;

INSTANTIATE_TEST_SUITE_P(
    Timing, CoordinatorRules,
    ::testing::Values(
        // Debounce: 29 ms after the accepted press is dropped, 30 ms is taken; a dropped press does
        // not move the reference point.
        Case{"press_29ms_after_is_debounced", {press(0, T), press(29, T)}, {S}, Stage::recording, true},
        Case{"press_30ms_after_is_taken", {press(0, T), press(30, T)}, {S, X}, Stage::processing},
        Case{"dropped_press_keeps_reference",
             {press(0, T), press(20, T), press(35, T)},
             {S, X},
             Stage::processing},
        Case{"press_stamped_earlier_is_dropped", {press(100, T), press(50, T)}, {S}, Stage::recording, true},
        // Toggles from a signal are never debounced and leave the reference alone.
        Case{"two_signals_10ms_apart", {signal(0), signal(10)}, {S, X}, Stage::processing},
        Case{"signal_does_not_move_debounce",
             {press(0, T), signal(25), drained(26), press(40, T)},
             {S, X, S},
             Stage::recording,
             true},
        // Push-to-talk: a bounce within 50 ms cancels out; a release alone stops after 50 ms.
        Case{"ptt_bounce_keeps_recording",
             {press(0, P), release(100, P), press(120, P), tick(400)},
             {S},
             Stage::recording},
        Case{
            "ptt_release_stops_after_50ms", {press(0, P), release(100, P), tick(149)}, {S}, Stage::recording},
        Case{"ptt_release_stops_at_deadline",
             {press(0, P), release(100, P), tick(150)},
             {S, X},
             Stage::processing},
        Case{"ptt_release_before_start_stops",
             {press(0, P), release(10, P), tick(60)},
             {S, X},
             Stage::processing},
        Case{"ptt_second_press_is_held_key", {press(0, P), press(200, P)}, {S}, Stage::recording},
        Case{"ptt_second_release_while_pending_stops",
             {press(0, P), release(100, P), release(110, P)},
             {S, X},
             Stage::processing},
        // Hold-or-toggle with a 300 ms threshold: the held time runs from press to release.
        Case{
            "tap_locks_recording_on", {press(0, H), release(120, H), tick(400)}, {S}, Stage::recording, true},
        Case{"tap_then_press_stops",
             {press(0, H), release(120, H), tick(400), press(500, H)},
             {S, X},
             Stage::processing},
        Case{"hold_of_threshold_stops", {press(0, H), release(300, H), tick(350)}, {S, X}, Stage::processing},
        Case{"hold_just_under_threshold_locks",
             {press(0, H), release(299, H), tick(600)},
             {S},
             Stage::recording,
             true},
        Case{"release_after_lock_is_ignored",
             {press(0, H), release(100, H), tick(200), release(800, H), tick(900)},
             {S},
             Stage::recording,
             true},
        // Toggle ignores releases.
        Case{
            "toggle_ignores_release", {press(0, T), release(100, T), tick(500)}, {S}, Stage::recording, true},
        // Another binding while one records.
        Case{"other_binding_press_ignored",
             {press(0, T), press(100, T, "transcribe_with_post_process")},
             {S},
             Stage::recording,
             true},
        Case{"other_binding_reverse_ignored",
             {press(0, T, "transcribe_with_post_process"), press(100, T)},
             {S},
             Stage::recording,
             true},
        // The remembered press.
        Case{"toggle_press_while_busy_is_remembered",
             {press(0, T), press(100, T), press(200, T)},
             {S, X},
             Stage::processing,
             false,
             true},
        Case{"second_press_while_busy_forgets",
             {press(0, T), press(100, T), press(200, T), press(300, T)},
             {S, X},
             Stage::processing},
        Case{"drained_starts_remembered",
             {press(0, T), press(100, T), press(200, T), drained(300)},
             {S, X, S},
             Stage::recording,
             true},
        Case{"drained_with_nothing_remembered",
             {press(0, T), press(100, T), drained(200)},
             {S, X},
             Stage::idle},
        Case{"ptt_hold_while_busy_is_forgotten",
             {press(0, P), release(100, P), tick(200), press(300, P), release(400, P), tick(460),
              drained(500)},
             {S, X},
             Stage::idle},
        Case{"hold_tap_while_busy_starts_locked",
             {press(0, H), release(500, H), tick(600), press(700, H), release(750, H), tick(810),
              drained(900)},
             {S, X, S},
             Stage::recording,
             true},
        Case{"other_binding_while_pending_is_ignored",
             {press(0, T), press(100, T), press(200, T), press(300, T, "transcribe_with_post_process")},
             {S, X},
             Stage::processing,
             false,
             true},
        // Finish.
        Case{"finish_while_idle", {finish(0)}, {}, Stage::idle},
        Case{"finish_while_recording_stops", {press(0, T), finish(100)}, {S, X}, Stage::processing},
        Case{"finish_while_processing", {press(0, T), press(100, T), finish(200)}, {S, X}, Stage::processing},
        // Cancel in each stage.
        Case{"cancel_while_idle", {cancel(0)}, {}, Stage::idle},
        Case{"cancel_while_recording", {press(0, T), cancel(100)}, {S}, Stage::idle},
        Case{"cancel_with_pending_release",
             {press(0, P), release(100, P), cancel(120), tick(400)},
             {S},
             Stage::idle},
        Case{"cancel_while_processing_keeps_stage",
             {press(0, T), press(100, T), press(200, T), cancel(300)},
             {S, X},
             Stage::processing},
        Case{"cancel_while_processing_then_drained_stays_idle",
             {press(0, T), press(100, T), press(200, T), cancel(300), drained(400)},
             {S, X},
             Stage::idle},
        Case{"press_after_cancel_starts_again",
             {press(0, T), cancel(100), press(200, T)},
             {S, S},
             Stage::recording,
             true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Coordinator, StartThatDoesNotRecordReturnsToIdleAndTheNextPressStartsAgain) {
  Outcome o = run({press(0, T), press(100, T)}, /*start_fails=*/true);
  ASSERT_EQ(kinds(o), (std::vector<Kind>{S, S}));
  EXPECT_EQ(o.stage, Stage::idle);
}

TEST(Coordinator, StopCarriesTheShortcutTextOfItsCause) {
  Outcome o = run({press(0, T), finish(100)});
  ASSERT_EQ(o.requests.size(), 2u);
  EXPECT_EQ(o.requests[0], (ActionRequest{S, "transcribe", "key:transcribe"}));
  EXPECT_EQ(o.requests[1], (ActionRequest{X, "transcribe", "overlay-done"}));
}

// A stop says how the key ended the recording: let go after a hold, or pressed again after a tap
// locked it on (or in press-to-start, press-to-stop); a stop no key made says neither.
TEST(Coordinator, StopSaysWhetherTheKeyWasHeld) {
  const struct {
    const char* name;
    std::vector<Step> script;
    std::optional<bool> held;
  } cases[] = {
      {"held past the threshold", {press(0, H), release(2000, H), tick(2100)}, true},
      {"held just past the threshold", {press(0, H), release(300, H), tick(400)}, true},
      {"tap, then tap", {press(0, H), release(90, H), press(3000, H), release(3080, H), tick(3200)}, false},
      {"tap, then a long press", {press(0, H), release(90, H), press(3000, H), release(4500, H), tick(4600)}, false},
      {"press to start, press to stop", {press(0, T), release(80, T), press(3000, T), release(3080, T)}, false},
      {"push-to-talk", {press(0, P), release(120, P), tick(200)}, true},
      {"the pill's finish", {press(0, H), release(90, H), finish(3000)}, std::nullopt},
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
  c->send_input("transcribe", "ctrl+space", true, P, std::chrono::nanoseconds(0), false);
  c->send_input("transcribe", "ctrl+space", false, P, std::chrono::nanoseconds(0), false);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(m);
      if (seen.size() == 2) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::lock_guard l(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, X);
}

TEST(CoordinatorThread, SendsAfterTheThreadEndedAreDropped) {
  auto c = TranscriptionCoordinator::start([](const ActionRequest&) { return true; });
  c->shut_down();
  EXPECT_FALSE(c->send(FinishMsg{}));
  EXPECT_FALSE(c->cancel(true));
  c->send_input("transcribe", "CLI", true, T, std::chrono::nanoseconds(0), true);  // logs, returns
}

}  // namespace
}  // namespace pravik::dictation
