// The preview's sound and clock with a stand-in output: the monotonic clock times playback when no
// output opens; with an output, the frames it takes time the picture, and what it plays is the mix
// at the clock's position, through seeks, pauses and a device rate other than the mix's.
#include "app/preview/preview_sound.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/audio/headless_host.h"
#include "render/audio.h"
#include "render/plan.h"
#include "render/scene.h"

namespace pravik::preview {
namespace {

using platform::audio::HeadlessDevice;
using platform::audio::HeadlessHost;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

bool wait_until(const std::function<bool()>& done, double seconds = 30) {
  gint64 until = g_get_monotonic_time() + gint64(seconds * 1e6);
  while (g_get_monotonic_time() < until) {
    if (done()) return true;
    g_usleep(2000);
  }
  return done();
}

// A ramp: every mix sample has its own value, so a played sample tells where it came from.
constexpr float kStep = 1e-6f;
std::shared_ptr<const std::vector<float>> ramp(double seconds) {
  auto v = std::make_shared<std::vector<float>>(std::size_t(seconds * render::kMixRate));
  for (std::size_t i = 0; i < v->size(); ++i) (*v)[i] = float(i) * kStep;
  return v;
}

// The mix position (seconds) a played value came from.
double source_seconds(float value) {
  return double(value) / kStep / render::kMixRate;
}

// A speaker of `channels` at `rate`, made the host's default output; answers its id.
platform::audio::DeviceId add_speaker(HeadlessHost& host, std::uint16_t channels, std::uint32_t rate) {
  HeadlessDevice speaker;
  speaker.name = "speaker";
  speaker.default_output = StreamConfig{channels, rate, std::nullopt, SampleFormat::F32};
  auto id = host.add_device(speaker);
  host.set_default_output(id);
  return id;
}

TEST(PreviewSound, WithoutAnOutputTheMonotonicClockTimesPlayback) {
  std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::shared_ptr<platform::audio::Host> host;
  };
  auto no_devices = std::make_shared<HeadlessHost>();
  auto failing = std::make_shared<HeadlessHost>();
  HeadlessDevice broken;
  broken.name = "broken";
  broken.default_output = StreamConfig{2, 48000, std::nullopt, SampleFormat::F32};
  broken.build_error = "device busy";
  failing->set_default_output(failing->add_device(broken));
  Case cases[] = {
      {"no audio layer", nullptr}, {"no output device", no_devices}, {"the output fails", failing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewSound sound(c.host, [&] { return now; });
    sound.set_sound(ramp(1));
    EXPECT_EQ(sound.position(), 0);
    sound.play(1.0);
    EXPECT_FALSE(sound.timed_by_output());
    EXPECT_TRUE(sound.playing());
    now += 500'000;
    EXPECT_DOUBLE_EQ(sound.position(), 1.5);
    sound.pause();
    now += 2'000'000;
    EXPECT_DOUBLE_EQ(sound.position(), 1.5);  // paused: the clock holds
    sound.seek(3.0);
    EXPECT_DOUBLE_EQ(sound.position(), 3.0);
    EXPECT_FALSE(sound.playing());  // a seek while paused stays paused
    sound.play(sound.position());
    now += 250'000;
    sound.seek(-2);  // held to the start, and playing on
    EXPECT_DOUBLE_EQ(sound.position(), 0);
    now += 100'000;
    EXPECT_DOUBLE_EQ(sound.position(), 0.1);
  }
}

class WithOutput : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override { device = add_speaker(*host, 2, GetParam()); }
  // Frames played so far (the record is interleaved stereo).
  std::vector<float> left() {
    auto all = host->rendered(device);
    std::vector<float> out;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
      EXPECT_EQ(all[i], all[i + 1]) << "both channels carry the mono mix";
      out.push_back(all[i]);
    }
    return out;
  }
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  platform::audio::DeviceId device = 0;
};

TEST_P(WithOutput, TheOutputsFramesTimeThePictureAndCarryTheMixFromThePosition) {
  const double rate = GetParam();
  PreviewSound sound(host);
  sound.set_sound(ramp(6));
  sound.play(0.5);
  ASSERT_TRUE(sound.timed_by_output());
  ASSERT_TRUE(wait_until([&] { return left().size() > std::size_t(rate * 0.2); }));
  // The clock counts every frame handed to the output, so it is never behind what was recorded
  // before it is read (the output's thread may take another block between the two reads).
  auto played = left();
  double at = sound.position();
  // The output runs from the moment it is built, inside play(), and plays silence until the mix
  // starts; the ramp is not zero at 0.5 s, so exact zeros at the start are that silence.
  std::size_t lead = 0;
  while (lead < played.size() && played[lead] == 0.0f) ++lead;
  played.erase(played.begin(), played.begin() + std::ptrdiff_t(lead));
  ASSERT_GT(played.size(), std::size_t(rate * 0.1));
  EXPECT_GE(at + 1e-9, 0.5 + double(played.size()) / rate);
  // Played frame k carries the mix at 0.5 s + k / rate.
  for (std::size_t k : {std::size_t(0), std::size_t(1), std::size_t(rate * 0.1), played.size() - 1})
    EXPECT_NEAR(source_seconds(played[k]), 0.5 + double(k) / rate, 2.0 / render::kMixRate) << "frame " << k;

  sound.pause();
  double held = sound.position();
  std::size_t before = left().size();
  g_usleep(100'000);
  EXPECT_EQ(sound.position(), held);
  EXPECT_LE(left().size(), before + 4096);  // at most a block that was under way

  // A seek while playing goes on from the new place: the first value from it comes from 4 s.
  sound.play(held);
  sound.seek(4.0);
  ASSERT_TRUE(wait_until([&] {
    auto now = left();
    return !now.empty() && source_seconds(now.back()) > 4.1;
  }));
  auto after = left();
  std::size_t first = after.size();
  for (std::size_t k = before; k < after.size(); ++k)
    if (source_seconds(after[k]) >= 4.0 - 1.0 / render::kMixRate) {
      first = k;
      break;
    }
  ASSERT_LT(first, after.size());
  EXPECT_NEAR(source_seconds(after[first]), 4.0, 2.0 / render::kMixRate);
  EXPECT_GE(sound.position(), 4.1);

  // A new mix (changed levels) takes over at the same position.
  auto quiet = std::make_shared<std::vector<float>>(6 * render::kMixRate, 0.25f);
  sound.set_sound(quiet);
  ASSERT_TRUE(wait_until([&] { return left().back() == 0.25f; }));
  // Past the end of the mix it plays silence; the clock goes on.
  sound.seek(10);
  ASSERT_TRUE(wait_until([&] { return left().back() == 0.0f && sound.position() > 10.05; }));
}

INSTANTIATE_TEST_SUITE_P(Rates, WithOutput, ::testing::Values(48000u, 44100u));

// An output that stops (its sound server gone: an error; a hung device: no more frames) must not
// stop the picture: the clock goes on by the monotonic clock from where the sound got to, and the
// preview still reaches the end of the recording.
TEST(PreviewSound, AnOutputThatStopsHandsTheClockToTheMonotonicOne) {
  enum class Stop { fails, stalls };
  for (Stop stop : {Stop::fails, Stop::stalls}) {
    SCOPED_TRACE(stop == Stop::fails ? "the output reports an error" : "the output takes no frames");
    auto host = std::make_shared<HeadlessHost>();
    auto device = add_speaker(*host, 2, 48000);
    std::atomic<std::int64_t> now{1'000'000};
    PreviewSound sound(host, [&] { return now.load(); });
    sound.set_sound(ramp(6));
    sound.play(0.5);
    ASSERT_TRUE(sound.timed_by_output());
    // The monotonic clock stands still here, so only the output's frames move the position.
    ASSERT_TRUE(wait_until([&] { return sound.position() > 0.6; }));
    if (stop == Stop::fails) {
      host->fail_streams(device, "the sound server went away");
    } else {
      host->set_callbacks_stalled(true);
      g_usleep(100'000);  // a block under way ends
    }
    const double at = sound.position();
    EXPECT_GE(at, 0.6);
    if (stop == Stop::stalls) {
      now += PreviewSound::kStalledUs - 100'000;
      EXPECT_DOUBLE_EQ(sound.position(), at) << "not yet taken for stopped";
      EXPECT_TRUE(sound.timed_by_output());
      now += 100'000;
    }
    // The time since the output last took frames counts as played.
    const double waited = stop == Stop::stalls ? double(PreviewSound::kStalledUs) / 1e6 : 0.0;
    EXPECT_NEAR(sound.position(), at + waited, 1e-9);
    EXPECT_FALSE(sound.timed_by_output());
    now += 1'000'000;
    EXPECT_NEAR(sound.position(), at + waited + 1.0, 1e-9);
    sound.pause();
    const double held = sound.position();
    now += 1'000'000;
    EXPECT_DOUBLE_EQ(sound.position(), held);
    // Played again: a failed output is left out; a stalled one is tried again, and times the picture
    // once it takes frames.
    host->set_callbacks_stalled(false);
    sound.play(held);
    if (stop == Stop::fails) {
      EXPECT_FALSE(sound.timed_by_output());
      now += 250'000;
      EXPECT_NEAR(sound.position(), held + 0.25, 1e-9);
    } else {
      EXPECT_TRUE(sound.timed_by_output());
      ASSERT_TRUE(wait_until([&] { return sound.position() > held + 0.1; }));
      EXPECT_TRUE(sound.timed_by_output());
    }
  }
}

// The preview plays the same mix the export writes: the plan's microphone level reaches the output.
TEST(PreviewSound, PlanLevelsReachTheOutput) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("preview-sound-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string rec = (dir / "tone.mp4").string();
  std::string cmd =
      std::string(PRAVIK_FFMPEG) +
      " -nostdin -y -f lavfi -i testsrc=size=64x48:rate=30:duration=2 -f lavfi -i "
      "sine=frequency=1000:sample_rate=48000:duration=2 -c:v libx264 -preset ultrafast -c:a aac "
      "-shortest '" +
      rec + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto rms_at = [&](const std::string& sound_json) {
    auto plan = render::read_render_plan(R"({"input":")" + rec + "\"" + sound_json + "}");
    EXPECT_TRUE(plan.ok());
    auto scene = render::build_scene(*plan, std::nullopt, false, 64, 48, 2, 0);
    auto mixed = render::mix_sound(*plan, *scene);
    EXPECT_TRUE(mixed);
    if (!mixed) return 0.0;
    auto host = std::make_shared<HeadlessHost>();
    auto id = add_speaker(*host, 1, 48000);
    PreviewSound sound(host);
    sound.set_sound(std::make_shared<const std::vector<float>>(std::move(mixed->samples)));
    sound.play(0.5);
    // A loaded machine may render a block of silence before the first block of the mix: the level
    // is measured over 200 whole cycles of the tone from its first sample on.
    EXPECT_TRUE(wait_until([&] { return host->rendered(id).size() >= 19200; }));
    auto out = host->rendered(id);
    std::size_t start = 0;
    while (start + 9600 < out.size() && out[start] == 0.0f) ++start;
    if (start + 9600 > out.size()) return 0.0;
    double sum = 0;
    for (std::size_t i = start; i < start + 9600; ++i) sum += double(out[i]) * out[i];
    return std::sqrt(sum / 9600);
  };
  double full = rms_at("");
  EXPECT_GT(full, 0.05);  // the test tone is at 1/8 of full scale
  EXPECT_NEAR(rms_at(R"(,"sound":{"microphone":-6})") / full, std::pow(10, -6.0 / 20), 0.02);
  EXPECT_EQ(rms_at(R"(,"sound":{"mute":true})"), 0.0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pravik::preview
