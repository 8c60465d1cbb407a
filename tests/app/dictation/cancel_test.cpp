// The cancel sequence: every piece is told in order, a running recording is discarded, and the
// coordinator learns whether one was running.
#include "app/dictation/cancel.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/audio/audio_test_support.h"
#include "app/audio/manager.h"

namespace pravik::dictation {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<audio::AudioRecordingManager> manager_with_microphone(
    std::shared_ptr<platform::audio::HeadlessHost> host) {
  platform::audio::HeadlessDevice mic{"USB Mic", false, audio::testing::config(1, 48000)};
  mic.source = [](float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = 0.1f;
    return n;
  };
  host->set_default_input(host->add_device(mic));
  host->set_speed(4.0);
  audio::AudioSettings s;
  s.vad_backend = audio::VadBackend::builtin;
  audio::AudioContext ctx;
  ctx.host = host;
  ctx.settings = audio::memory_settings(s);
  ctx.events = [](const commands::PageEvent&, std::string_view) {};
  ctx.muter = std::make_shared<audio::testing::ScriptedMuter>();
  ctx.resolve_resource = audio::testing::source_resources();
  ctx.lid_closed = [] { return false; };
  ctx.overlay_enabled = [] { return true; };
  ctx.claim_headset = false;
  auto m = audio::AudioRecordingManager::create(ctx);
  EXPECT_TRUE(m) << m.message();
  return m ? *m : nullptr;
}

struct Calls {
  std::vector<std::string> order;
  std::optional<bool> coordinator_was_recording;
  CancelHooks hooks(bool channel_open = true) {
    CancelHooks h;
    auto note = [this](const char* what) { return [this, what] { order.push_back(what); }; };
    h.unregister_cancel_shortcut = note("shortcut");
    h.reset_story_session = note("story");
    h.cancel_cloud_dictation = note("cloud");
    h.emit_onboarding_recording = [this](bool on) {
      order.push_back(on ? "onboarding on" : "onboarding off");
    };
    h.cancel_practice = note("practice");
    h.stop_stream_worker = note("live preview");
    h.set_tray_idle = note("tray");
    h.hide_recording_overlay = note("pill");
    h.send_coordinator_cancel = [this, channel_open](bool was) {
      coordinator_was_recording = was;
      return channel_open;
    };
    return h;
  }
};

const std::vector<std::string> kOrder = {"shortcut", "story",        "cloud", "onboarding off",
                                         "practice", "live preview", "tray",  "pill"};

TEST(Cancel, WithNothingRunningEveryPieceReturnsToIdle) {
  Calls calls;
  cancel_current_operation(nullptr, nullptr, calls.hooks());
  EXPECT_EQ(calls.order, kOrder);
  EXPECT_EQ(calls.coordinator_was_recording, false);
  Calls closed;
  cancel_current_operation(nullptr, nullptr, closed.hooks(false));  // a closed channel is only logged
  EXPECT_EQ(closed.order, kOrder);
}

TEST(Cancel, DiscardsARunningRecording) {
  auto host = std::make_shared<platform::audio::HeadlessHost>();
  auto audio = manager_with_microphone(host);
  ASSERT_TRUE(audio);
  auto started = audio->try_start_recording("transcribe", 1);
  ASSERT_TRUE(started) << started.message();
  ASSERT_TRUE(audio->is_recording());
  Calls calls;
  cancel_current_operation(audio.get(), nullptr, calls.hooks());
  EXPECT_FALSE(audio->is_recording());
  EXPECT_EQ(calls.coordinator_was_recording, true);
  EXPECT_EQ(calls.order, kOrder);
  // The next dictation starts normally.
  auto again = audio->try_start_recording("transcribe", 1);
  EXPECT_TRUE(again) << again.message();
  audio->cancel_recording();
}

TEST(Cancel, EmptyHooksAreSkipped) {
  cancel_current_operation(nullptr, nullptr, CancelHooks{});
  SUCCEED();
}

}  // namespace
}  // namespace pravik::dictation
