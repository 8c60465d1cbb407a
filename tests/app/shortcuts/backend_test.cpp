// The key-library backend on a fed listener: the bindings it starts with, what reaches the
// coordinator, re-registration, actions that move bindings from the key thread, the cancel key's
// generation rule, key capture, the bulk suspend and resume, and whether the dictation key is heard.
#include <gtest/gtest.h>

#include "app/commands/events.h"
#include "app/settings/commands.h"
#include "app/settings/test_support.h"
#include "app/shortcuts/cancel.h"
#include "app/shortcuts/capture_shortcuts.h"
#include "app/shortcuts/dispatch.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/secure_input.h"
#include "app/shortcuts/start.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "fakes.h"
#include "keys/listener.h"

namespace pravik::shortcuts {
namespace {

using namespace keys::mods;
using K = keys::PhysicalEvent::Kind;

class RecordingSink : public commands::EventSink {
 public:
  Status deliver(const std::string& event, const nlohmann::json& payload,
                 const commands::EventTarget& target) override {
    std::lock_guard lock(mutex);
    events.push_back({event, target.label.value_or("*"), payload});
    return {};
  }
  struct Ev {
    std::string name, target;
    nlohmann::json payload;
  };
  std::vector<Ev> named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<Ev> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<Ev> events;
};

class Backend : public pravik::testing::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    sink_ = std::make_shared<RecordingSink>();
    commands::set_event_sink(sink_);
    clear_binding_actions();
    ShortcutHooks h;
    coordinator_.install(h);
    h.is_recording = [this] { return recording_.load(); };
    set_shortcut_hooks(h);
    set_binding_action("cancel", {[this](auto&, auto&) { ++cancels_; }, {}});
    set_listener_options({keys::InputSource::feed, feed_});
    reset_shortcuts_initialized_for_tests();
    ASSERT_TRUE(initialize_shortcuts().ok());
    ASSERT_TRUE(vakro_keys_state());
  }
  void TearDown() override {
    reset_vakro_keys_for_tests();
    set_listener_options({});
    set_shortcut_hooks({});
    clear_binding_actions();
    commands::set_event_sink(nullptr);
    reset_shortcuts_initialized_for_tests();
    DataFolderTest::TearDown();
  }
  void chord(keys::Modifiers m, keys::Key k, std::shared_ptr<keys::KeyFeed> feed = nullptr) {
    if (!feed) feed = feed_;
    feed->push({K::modifier, m, keys::Key::A, true});
    feed->push({K::key, 0, k, true});
    feed->push({K::key, 0, k, false});
    feed->push({K::modifier, m, keys::Key::A, false});
  }
  std::size_t settle(std::size_t n) {
    return coordinator_.wait_for(n, std::chrono::milliseconds(600)).size();
  }

  std::shared_ptr<keys::KeyFeed> feed_ = std::make_shared<keys::KeyFeed>();
  std::shared_ptr<RecordingSink> sink_;
  testing::RecordingCoordinator coordinator_;
  std::atomic<bool> recording_{false};
  std::atomic<int> cancels_{0};
};

TEST_F(Backend, StartsWithTheTranscribeBindingAndNeverTheCancelKey) {
  chord(kCtrlLeft | kAltLeft, keys::Key::Space);
  auto got = coordinator_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].binding_id, "transcribe");
  EXPECT_EQ(got[0].hotkey_string, settings::load_settings().bindings.at("transcribe").current_binding);
  EXPECT_TRUE(got[0].pressed);
  EXPECT_FALSE(got[1].pressed);
  recording_ = true;
  feed_->push({K::key, 0, keys::Key::Escape, true});
  feed_->push({K::key, 0, keys::Key::Escape, false});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cancels_.load(), 0);
  EXPECT_TRUE(initialize_shortcuts().ok()) << "a second start answers at once";
}

TEST_F(Backend, RegisteringABindingAgainDropsItsEarlierKeys) {
  ASSERT_TRUE(register_vakro_keys_binding({"transcribe", "", "", "", "ctrl+k"}).ok());
  chord(kCtrlLeft | kAltLeft, keys::Key::Space);
  chord(kCtrlLeft, keys::Key::K);
  auto got = coordinator_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hotkey_string, "ctrl+k");
  EXPECT_EQ(settle(3), 2u) << "the earlier keys no longer reach the handler";
}

TEST_F(Backend, SaysWhetherTheDictationKeyIsHeard) {
  EXPECT_EQ(dictation_key_reach(), "listening");
  // Keys that do not parse leave the earlier ones in place.
  EXPECT_FALSE(register_vakro_keys_binding({"transcribe", "", "", "", "ctrl+nope"}).ok());
  EXPECT_EQ(dictation_key_reach(), "listening");
  // Keys another binding holds: the earlier ones are gone and the new ones refused.
  ASSERT_TRUE(register_vakro_keys_binding({"other", "", "", "", "ctrl+k"}).ok());
  EXPECT_FALSE(register_vakro_keys_binding({"transcribe", "", "", "", "ctrl+k"}).ok());
  EXPECT_EQ(dictation_key_reach(), "refused");
  ASSERT_TRUE(register_vakro_keys_binding({"transcribe", "", "", "", "ctrl+j"}).ok());
  EXPECT_EQ(dictation_key_reach(), "listening");
  suspend_all_shortcuts();
  EXPECT_EQ(dictation_key_reach(), "refused");
  resume_all_shortcuts();
  EXPECT_EQ(dictation_key_reach(), "listening");
  // No backend runs: nothing on this desktop can hear a key.
  reset_vakro_keys_for_tests();
  EXPECT_EQ(dictation_key_reach(), "unavailable");
}

TEST_F(Backend, RequestsAnswerWithTheirErrors) {
  EXPECT_TRUE(unregister_vakro_keys_binding({"nothing", "", "", "", ""}).ok());
  EXPECT_EQ(register_vakro_keys_binding({"x", "", "", "", "ctrl+nope"}).message(),
            "Failed to parse hotkey 'ctrl+nope': Unknown key: nope");
  EXPECT_EQ(register_vakro_keys_binding({"y", "", "", "", "control+alt+space"}).message(),
            "Failed to register hotkey: Hotkey already registered: Ctrl+Alt+Space (id: HotkeyId(0))");
}

TEST_F(Backend, AnActionOnTheKeyThreadCanMoveBindingsWithoutWaitingForItself) {
  std::atomic<bool> moved{false};
  set_binding_action("escape_taker",
                     {[&](auto&, auto&) {
                        // What a capture feature does when it takes Escape for a moment.
                        EXPECT_TRUE(unregister_binding({"cancel", "", "", "", "escape"}).ok());
                        EXPECT_TRUE(register_binding({"grab", "", "", "", "ctrl+shift+g"}).ok());
                        moved = true;
                      },
                      {}});
  ASSERT_TRUE(register_vakro_keys_binding({"escape_taker", "", "", "", "ctrl+e"}).ok());
  chord(kCtrlLeft, keys::Key::E);
  for (int i = 0; i < 100 && !moved; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(moved);
  // The key thread still serves requests afterwards.
  EXPECT_TRUE(unregister_vakro_keys_binding({"grab", "", "", "", ""}).ok());
}

TEST_F(Backend, TheCancelKeyIsGoneAfterAQuickStartAndStop) {
  recording_ = true;
  for (int i = 0; i < 20; ++i) {
    register_cancel_shortcut();
    unregister_cancel_shortcut();
  }
  wait_for_cancel_tasks();
  feed_->push({K::key, 0, keys::Key::Escape, true});
  feed_->push({K::key, 0, keys::Key::Escape, false});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cancels_.load(), 0);

  register_cancel_shortcut();
  wait_for_cancel_tasks();
  feed_->push({K::key, 0, keys::Key::Escape, true});
  feed_->push({K::key, 0, keys::Key::Escape, false});
  for (int i = 0; i < 50 && cancels_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancels_.load(), 1);
  unregister_cancel_shortcut();
  wait_for_cancel_tasks();
}

TEST_F(Backend, KeyCaptureReportsOnlyToItsWindowAndEndsWithItsFocus) {
  auto capture_feed = std::make_shared<keys::KeyFeed>();
  set_listener_options({keys::InputSource::feed, capture_feed});
  EXPECT_EQ(stop_vakro_keys_recording().ok(), true) << "a stop without a capture is fine";
  EXPECT_EQ(start_vakro_keys_recording("transcribe", "").message(),
            "Recording a shortcut needs a window to show it in");
  ASSERT_TRUE(start_vakro_keys_recording("transcribe", "settings").ok());
  EXPECT_EQ(start_vakro_keys_recording("transcribe", "settings").message(), "Already recording");
  // Suspended: the dictation keys do nothing meanwhile.
  chord(kCtrlLeft | kAltLeft, keys::Key::Space);
  capture_feed->push({K::modifier, kSuperLeft, keys::Key::A, true});
  capture_feed->push({K::modifier, kCtrlLeft, keys::Key::A, true});
  capture_feed->push({K::key, 0, keys::Key::A, true});
  std::vector<RecordingSink::Ev> got;
  for (int i = 0; i < 100 && got.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = sink_->named("vakro-keys-event");
  }
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) EXPECT_EQ(e.target, "settings");
  EXPECT_EQ(got[0].payload["hotkey_string"], "super_left");
  EXPECT_EQ(got[0].payload["key"], nullptr);
  EXPECT_EQ(got[2].payload["hotkey_string"], "ctrl_left+super_left+a");
  EXPECT_EQ(got[2].payload["key"], "A");
  EXPECT_EQ(settle(1), 0u);

  on_window_unfocused("main");
  EXPECT_TRUE(key_capture_running()) << "another window's focus does not matter";
  on_window_unfocused("settings");
  EXPECT_FALSE(key_capture_running());
  chord(kCtrlLeft | kAltLeft, keys::Key::Space);
  EXPECT_EQ(settle(2), 2u) << "the shortcuts are back";
}

TEST_F(Backend, ResumeSkipsCancelAndSuspendReleasesEverything) {
  suspend_all_shortcuts();
  EXPECT_FALSE(settings::capture_keys_live().load());
  chord(kCtrlLeft | kAltLeft, keys::Key::Space);
  EXPECT_EQ(settle(1), 0u);
  resume_all_shortcuts();
  resume_all_shortcuts();
  EXPECT_TRUE(settings::capture_keys_live().load());
  recording_ = true;
  feed_->push({K::key, 0, keys::Key::Escape, true});
  chord(kCtrlLeft | kAltLeft, keys::Key::Space);
  EXPECT_EQ(settle(2), 2u);
  EXPECT_EQ(cancels_.load(), 0);
}

TEST_F(Backend, BindingChangesGoThroughTheRulesAndTheBackend) {
  auto refused = settings::change_binding("transcribe", "super+space");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "pravik-shortcut:reserved");
  auto changed = settings::change_binding("transcribe", "ctrl+alt+k");
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(changed->success);
  chord(kCtrlLeft | kAltLeft, keys::Key::K);
  chord(kCtrlLeft | kAltLeft, keys::Key::Space);
  auto got = coordinator_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hotkey_string, "ctrl+alt+k");
  EXPECT_EQ(settle(3), 2u);
}

TEST_F(Backend, TheDiagnosticCountsWhatArrivesAndNothingElse) {
  auto diag_feed = std::make_shared<keys::KeyFeed>();
  set_listener_options({keys::InputSource::feed, diag_feed});
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    diag_feed->push({K::modifier, kShiftLeft, keys::Key::A, true});
    diag_feed->push({K::key, 0, keys::Key::A, true});
    diag_feed->push({K::key, 0, keys::Key::A, false});
    diag_feed->push({K::modifier, kShiftLeft, keys::Key::A, false});
    diag_feed->push({K::button, 0, keys::Key::MouseMiddle, true});
    diag_feed->push({K::button, 0, keys::Key::MouseMiddle, false});
  });
  // Below the least listening time: three seconds.
  auto report = run_keyboard_diagnostic(1u);
  typist.join();
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_GE(report->duration_ms, 3000u);
  EXPECT_LT(report->duration_ms, 10000u);  // three seconds, not the run of a longer listen
  EXPECT_EQ(report->key_down, 1u);
  EXPECT_EQ(report->key_up, 1u);
  EXPECT_EQ(report->flags_changed, 2u);
  EXPECT_EQ(report->mouse, 2u);
  EXPECT_FALSE(report->secure_input_enabled);
  const auto j = to_json(*report);
  EXPECT_TRUE(j["culprit_pid"].is_null());
  EXPECT_TRUE(secure_input_status()["fallback_active"] == false);
}

// The capture shortcuts' rows and Secure Input's status as the pages have always read them, member
// for member: the rows in their order, the status with every member, none held on this desktop.
TEST(ShortcutPayloads, WriteTheRecordsThePagesRead) {
  EXPECT_EQ(to_json(std::vector<ShortcutChoice>{{"capture_screenshot", "ctrl+shift+4", "ctrl+alt+4"},
                                                {"capture_video", "ctrl+shift+5", ""}})
                .dump(),
            R"([{"current_binding":"ctrl+alt+4","default_binding":"ctrl+shift+4","id":"capture_screenshot"},)"
            R"({"current_binding":"","default_binding":"ctrl+shift+5","id":"capture_video"}])");
  EXPECT_EQ(to_json(std::vector<ShortcutChoice>{}).dump(), "[]");
  const auto status = secure_input_status();
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"covered_bindings", "culprit_name", "culprit_pid",
                                            "degraded_bindings", "enabled", "fallback_active",
                                            "recorder_blocked", "sustained", "uncovered_bindings"}));
  EXPECT_TRUE(status["culprit_pid"].is_null());
  EXPECT_TRUE(status["culprit_name"].is_null());
  EXPECT_TRUE(status["covered_bindings"].is_array());
}

class NoKeyboard : public pravik::testing::DataFolderTest {};

TEST_F(NoKeyboard, WithNothingToReadTheKeysFromTheProgramFallsBackAndSaysWhy) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  if (keys::choose_source() != keys::InputSource::automatic)
    GTEST_SKIP() << "this machine's /dev/input is readable";
  auto listener = keys::KeyboardListener::create();
  ASSERT_FALSE(listener.ok());
  EXPECT_NE(listener.message().find("add your user to the 'input' group"), std::string::npos)
      << listener.message();

  reset_shortcuts_initialized_for_tests();
  set_listener_options({});
  EXPECT_TRUE(initialize_shortcuts().ok()) << "the rest of the program runs";
  EXPECT_TRUE(logs_.any(log::Level::error,
                        "Failed to initialize vakro-keys shortcuts: Failed to create HotkeyManager: "));
  EXPECT_TRUE(logs_.any(log::Level::error, "Global shortcuts are not available: "));
  EXPECT_EQ(settings::load_settings().keyboard_implementation,
            settings::KeyboardImplementation::shell_shortcuts);
  EXPECT_FALSE(vakro_keys_state());
  EXPECT_EQ(start_vakro_keys_recording("transcribe", "main").message(),
            "vakro-keys is not the active keyboard implementation");
  reset_shortcuts_initialized_for_tests();
}

}  // namespace
}  // namespace pravik::shortcuts
