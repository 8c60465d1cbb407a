// The real input path on a machine without a sound card: PortAudio reads an ALSA "file" PCM whose
// capture data is the speech fixture at 44.1 kHz stereo, configured by an .asoundrc in a temporary
// HOME. The file PCM is not paced by a clock (it delivers as fast as it is read), so the file holds
// the fixture many times over and the test looks for pieces of it in what was recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/audio/device.h"
#include "app/audio/manager.h"
#include "audio_test_support.h"
#include "base/log.h"

namespace pravik::audio {
namespace {

using namespace std::chrono_literals;

class AlsaFilePcm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir;
    speech_ = testing::speech_16k();
    // The file PCM sits on top, so its capture data is exactly the file's bytes in the format the
    // stream asks for: PortAudio's default here is 44.1 kHz stereo float.
    auto device = testing::interleave(testing::resample(speech_, 16000, 44100), 2);
    std::ofstream raw(home_->path() / "speech.raw", std::ios::binary);
    for (int copy = 0; copy < 16; ++copy)
      raw.write(reinterpret_cast<const char*>(device.data()),
                static_cast<std::streamsize>(device.size() * sizeof(float)));
    raw.close();
    std::ofstream rc(home_->path() / ".asoundrc");
    rc << "pcm.!default {\n  type file\n  slave.pcm \"nullplug\"\n  file \"/dev/null\"\n  infile \""
       << (home_->path() / "speech.raw").string() << "\"\n  format \"raw\"\n}\n"
       << "pcm.nullplug {\n  type plug\n  slave.pcm \"null\"\n}\n";
    rc.close();
    // ALSA reads its configuration when PortAudio first starts, which happens below.
    setenv("HOME", home_->path().c_str(), 1);
    // The sound server's client keeps its runtime folder here, not in a folder of its own under /tmp.
    setenv("XDG_RUNTIME_DIR", home_->path().c_str(), 1);
    host_ = new std::shared_ptr<platform::audio::Host>(platform::audio::make_portaudio_host());
  }
  static void TearDownTestSuite() { delete home_; }
  static inline testing::TempDir* home_ = nullptr;
  static inline std::vector<float> speech_;
  static inline std::shared_ptr<platform::audio::Host>* host_ = nullptr;
};

TEST_F(AlsaFilePcm, ListsTheConfiguredDeviceAsTheDefaultInput) {
  auto inputs = list_input_devices(**host_);
  ASSERT_TRUE(inputs) << inputs.message();
  bool found = false;
  for (const auto& d : *inputs) {
    if (d.name == "default") {
      found = true;
      EXPECT_TRUE(d.is_default);
    }
  }
  EXPECT_TRUE(found);
  auto def = (*host_)->default_input_device();
  ASSERT_TRUE(def);
  auto cfg = (*host_)->default_input_config(*def);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->sample_rate, 44100u);
  EXPECT_EQ(cfg->channels, 2u);
}

TEST_F(AlsaFilePcm, SpeechReachesTheRecordingAs16kMono) {
  AudioContext ctx;
  ctx.host = *host_;
  AudioSettings s;
  s.vad_backend = VadBackend::builtin;
  ctx.settings = memory_settings(s);
  ctx.claim_headset = false;
  auto m = AudioRecordingManager::create(ctx);
  ASSERT_TRUE(m);
  auto start = (*m)->try_start_recording("transcribe", 0);
  ASSERT_TRUE(start) << start.message();
  std::optional<Unit> first;
  ASSERT_EQ(start->first_samples.recv_for(5s, first), Channel<Unit>::RecvStatus::ok);
  std::this_thread::sleep_for(300ms);
  auto samples = (*m)->finish_recording("transcribe", (*m)->cancel_token());
  ASSERT_TRUE(samples);
  ASSERT_GE(samples->size(), 16000u);
  // The file PCM outruns the worker, so the ring drops samples and the recording is a mosaic of
  // pieces of the fixture, 50 ms or longer. A 30 ms window of the recording crosses at most one seam
  // between pieces, so one of its two halves lies within a single piece and must be found in the
  // fixture; how many seams there are depends on the machine's load.
  auto in_fixture = [&](const float* w, size_t n) {
    double best = 0;
    for (size_t off = 0; off + n <= speech_.size(); ++off) {
      double ab = 0, aa = 0, bb = 0;
      for (size_t i = 0; i < n; ++i) {
        const double x = w[i], y = speech_[off + i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
      }
      if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best > 0.95;
  };
  int voiced = 0, found = 0;
  for (size_t at = 8000; at + 480 < samples->size() && voiced < 12; at += 7919) {
    const float* w = samples->data() + at;
    if (testing::rms(w, 480) < 0.05) continue;
    ++voiced;
    found += in_fixture(w, 240) || in_fixture(w + 240, 240);
  }
  ASSERT_GE(voiced, 6);
  EXPECT_GE(found * 10, voiced * 6) << found << " of " << voiced;
  EXPECT_FALSE((*m)->is_open());
}

}  // namespace
}  // namespace pravik::audio
