// On a machine without a sound card (the ALSA configuration holds no card and no file PCM), the
// PortAudio host lists nothing and a dictation start fails with a clear message and the
// "recording-error" event, while the manager itself is created.
#include <gtest/gtest.h>

#include "app/audio/commands.h"
#include "app/audio/device.h"
#include "app/audio/manager.h"
#include "audio_test_support.h"

namespace pravik::audio {
namespace {

TEST(NoSoundCard, StartsListsNothingAndReportsTheFailedDictation) {
  testing::TempDir home;  // no .asoundrc
  setenv("HOME", home.path().c_str(), 1);
  // The sound server's client keeps its runtime folder here, not in a folder of its own under /tmp.
  setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  auto host = platform::audio::make_portaudio_host();
  auto inputs = list_input_devices(*host);
  ASSERT_TRUE(inputs) << inputs.message();
  if (!inputs->empty()) GTEST_SKIP() << "this machine has a sound card";
  EXPECT_TRUE(list_output_devices(*host)->empty());

  testing::EventLog events;
  AudioContext ctx;
  ctx.host = host;
  AudioSettings s;
  s.always_on_microphone = true;
  s.vad_backend = VadBackend::builtin;
  ctx.settings = memory_settings(s);
  ctx.events = events.sink();
  auto m = AudioRecordingManager::create_tolerant(ctx);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->is_open());
  auto page_list = audio::get_available_microphones(*m);
  ASSERT_TRUE(page_list);
  EXPECT_EQ(page_list->size(), 1u);  // only "Default"
  auto start = m->try_start_recording("transcribe", 1);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.message(), "Failed to open recorder: No input device found");
  EXPECT_EQ(events.named("recording-error").size(), 2u);  // at creation and at the start
  EXPECT_FALSE(m->is_recording());
}

}  // namespace
}  // namespace pravik::audio
