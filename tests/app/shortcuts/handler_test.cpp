// The shortcut handler: what each binding's press and release become.
#include "app/shortcuts/handler.h"

#include <gtest/gtest.h>

#include "app/settings/test_support.h"
#include "app/shortcuts/hooks.h"
#include "fakes.h"

namespace pravik::shortcuts {
namespace {

class Handler : public pravik::testing::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    clear_binding_actions();
    ShortcutHooks h;
    coordinator_.install(h);
    h.is_recording = [this] { return recording_; };
    h.practice_step = [this] { return practice_; };
    h.practice_page_shown = [this] { return focused_; };
    h.emit_onboarding_shortcut_pressed = [this](bool p) { onboarding_.push_back(p); };
    set_shortcut_hooks(h);
  }
  void TearDown() override {
    set_shortcut_hooks({});
    clear_binding_actions();
    DataFolderTest::TearDown();
  }
  testing::RecordingCoordinator coordinator_;
  bool recording_ = false, focused_ = false;
  std::uint32_t practice_ = 0;
  std::vector<bool> onboarding_;
};

TEST_F(Handler, TranscribeGoesToTheCoordinatorWithTheActivationSettings) {
  for (auto [activation, ms] : {std::pair{settings::ShortcutActivation::toggle, 0u},
                                std::pair{settings::ShortcutActivation::push_to_talk, 250u},
                                std::pair{settings::ShortcutActivation::hold_or_toggle, 1500u}}) {
    ASSERT_TRUE(settings::update_settings([&](settings::AppSettings& s) {
                  s.shortcut_activation = activation;
                  s.hold_threshold_ms = ms;
                  return Status{};
                }).ok());
    const std::size_t before = coordinator_.messages().size();
    handle_shortcut_event("transcribe", "ctrl+alt+space", true);
    handle_shortcut_event("transcribe_with_post_process", "ctrl+alt+p", false);
    auto got = coordinator_.messages();
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].binding_id, "transcribe");
    EXPECT_EQ(got[before].hotkey_string, "ctrl+alt+space");
    EXPECT_TRUE(got[before].pressed);
    EXPECT_EQ(got[before].activation, activation);
    EXPECT_EQ(got[before].hold_threshold, std::chrono::milliseconds(ms));
    EXPECT_FALSE(got[before].skip_debounce);
    EXPECT_EQ(got[before + 1].binding_id, "transcribe_with_post_process");
    EXPECT_FALSE(got[before + 1].pressed);
  }
}

TEST_F(Handler, WithoutACoordinatorThePressIsLostWithAWarning) {
  update_shortcut_hooks([](ShortcutHooks& h) { h.send_input = nullptr; });
  handle_shortcut_event("transcribe", "x", true);
  EXPECT_TRUE(logs_.any(log::Level::warn, "TranscriptionCoordinator is not initialized"));
}

TEST_F(Handler, CancelActsOnAPressWhileSomethingRecords) {
  int started = 0, stopped = 0;
  set_binding_action("cancel", {[&](auto&, auto&) { ++started; }, [&](auto&, auto&) { ++stopped; }});
  handle_shortcut_event("cancel", "escape", true);
  EXPECT_EQ(started, 0) << "nothing records";
  recording_ = true;
  handle_shortcut_event("cancel", "escape", true);
  handle_shortcut_event("cancel", "escape", false);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped, 0) << "a release of cancel does nothing";
}

TEST_F(Handler, OtherBindingsRunTheirActionAndUnknownOnesWarn) {
  std::vector<std::string> calls;
  set_binding_action("paste_last",
                     {[&](const std::string& id, const std::string& t) { calls.push_back("start " + t); },
                      [&](const std::string& id, const std::string& t) { calls.push_back("stop " + t); }});
  handle_shortcut_event("paste_last", "ctrl+alt+v", true);
  handle_shortcut_event("paste_last", "ctrl+alt+v", false);
  EXPECT_EQ(calls, (std::vector<std::string>{"start ctrl+alt+v", "stop ctrl+alt+v"}));
  handle_shortcut_event("stale", "ctrl+q", true);
  EXPECT_TRUE(logs_.any(
      log::Level::warn,
      "No action defined in ACTION_MAP for shortcut ID 'stale'. Shortcut: 'ctrl+q', Pressed: true"));
}

TEST_F(Handler, APracticePressIsToldToTheFocusedSetUpPage) {
  practice_ = 2;
  focused_ = true;
  handle_shortcut_event("transcribe", "k", true);
  handle_shortcut_event("transcribe", "k", false);
  focused_ = false;
  handle_shortcut_event("transcribe", "k", true);
  handle_shortcut_event("transcribe", "k", false);
  handle_shortcut_event("transcribe_with_post_process", "k", true);
  EXPECT_EQ(onboarding_, (std::vector<bool>{true, false}));
  EXPECT_EQ(coordinator_.messages().size(), 5u) << "the practice press also starts a dictation";
}

}  // namespace
}  // namespace pravik::shortcuts
