// The sound-server host against a private PulseAudio (with_pulse.sh): devices listed by their
// descriptions with the server's defaults, the list following devices that come and go and a new
// default without a new connection, playback and capture at the clock's pace, a stream whose device
// goes away reporting it, no server started behind the user's back, and an on-demand dictation
// recorded through it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/audio/device.h"
#include "app/audio/feedback.h"
#include "app/audio/manager.h"
#include "platform/audio/audio_host.h"

namespace pravik::platform::audio {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::shared_ptr<Host> connect() {
  auto h = make_pulse_host();
  EXPECT_TRUE(h) << h.message();
  return h ? *h : nullptr;
}

std::optional<DeviceId> named(Host& host, const std::string& name, bool input) {
  auto list = input ? pravik::audio::list_input_devices(host) : pravik::audio::list_output_devices(host);
  if (!list) return std::nullopt;
  for (const auto& d : *list)
    if (d.name == name) return d.device;
  return std::nullopt;
}

// Waits up to three seconds for the condition.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A tone into a sink, for as long as the stream lives.
std::unique_ptr<Stream> play_tone(Host& host, DeviceId sink, float level) {
  auto config = host.default_output_config(sink);
  EXPECT_TRUE(config);
  auto phase = std::make_shared<double>(0.0);
  const double step = 2 * M_PI * 440.0 / config->sample_rate;
  const size_t channels = config->channels;
  auto stream = host.build_output_stream(
      sink, *config,
      [phase, step, channels, level](void* buf, size_t samples) {
        auto* out = static_cast<float*>(buf);
        for (size_t i = 0; i < samples / channels; ++i, *phase += step)
          for (size_t c = 0; c < channels; ++c)
            out[i * channels + c] = level * static_cast<float>(std::sin(*phase));
      },
      [](const std::string&) {});
  EXPECT_TRUE(stream) << stream.message();
  return stream ? std::move(*stream) : nullptr;
}

TEST(PulseHost, ListsTheServersDevicesByDescriptionWithItsDefaults) {
  auto host = connect();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->name(), "PulseAudio");
  auto inputs = pravik::audio::list_input_devices(*host);
  auto outputs = pravik::audio::list_output_devices(*host);
  ASSERT_TRUE(inputs) << inputs.message();
  ASSERT_TRUE(outputs) << outputs.message();
  std::vector<std::string> in_names, out_names, in_defaults, out_defaults;
  for (const auto& d : *inputs) {
    in_names.push_back(d.name);
    if (d.is_default) in_defaults.push_back(d.name);
  }
  for (const auto& d : *outputs) {
    out_names.push_back(d.name);
    if (d.is_default) out_defaults.push_back(d.name);
  }
  EXPECT_EQ(in_names, (std::vector<std::string>{"Monitor of Speakers", "Monitor of Microphone"}));
  EXPECT_EQ(out_names, (std::vector<std::string>{"Speakers", "Microphone"}));
  EXPECT_EQ(in_defaults, std::vector<std::string>{"Monitor of Microphone"});
  EXPECT_EQ(out_defaults, std::vector<std::string>{"Speakers"});
  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  auto config = host->default_input_config(*def);
  ASSERT_TRUE(config);
  EXPECT_GT(config->sample_rate, 0u);
  EXPECT_GE(config->channels, 1u);
  EXPECT_FALSE(host->default_output_config(*def)) << "an input device has no output configuration";
  EXPECT_TRUE(host->supported_output_configs(*def)->empty());
}

TEST(PulseHost, TheProcessHostIsTheSoundServerWhenOneAnswers) {
  prepare_host();
  auto h = host();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name(), "PulseAudio");
  auto inputs = pravik::audio::list_input_devices(*h);
  ASSERT_TRUE(inputs) << inputs.message();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[1].name, "Monitor of Microphone");
  EXPECT_TRUE((*inputs)[1].is_default);
}

TEST(PulseHost, FollowsDevicesThatComeAndGoAndANewDefault) {
  auto host = connect();
  ASSERT_TRUE(host);
  const auto speakers = named(*host, "Speakers", false);
  ASSERT_TRUE(speakers);
  const std::string module =
      run("pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(eventually([&] {
    return named(*host, "Headset", false) && named(*host, "Monitor of Headset", true);
  })) << "a device added to the server is not listed";
  EXPECT_EQ(named(*host, "Speakers", false), speakers) << "a device kept its name but changed its id";

  run("pactl set-default-source headset.monitor");
  EXPECT_TRUE(eventually([&] {
    auto d = host->default_input_device();
    return d && host->device_name(*d).value_or("") == "Monitor of Headset";
  })) << "the server's new default input is not followed";

  // A stream on a device that goes away goes on from the device the server moves it to.
  const auto monitor = named(*host, "Monitor of Headset", true);
  ASSERT_TRUE(monitor);
  auto config = host->default_input_config(*monitor);
  ASSERT_TRUE(config);
  std::atomic<size_t> frames{0};
  std::atomic<bool> failed{false};
  const size_t channels = config->channels;
  auto stream = host->build_input_stream(
      *monitor, *config, [&](const void*, size_t samples) { frames += samples / channels; },
      [&](const std::string&) { failed = true; });
  ASSERT_TRUE(stream) << stream.message();
  run("pactl unload-module " + module);
  EXPECT_TRUE(eventually([&] {
    return !named(*host, "Headset", false) && !named(*host, "Monitor of Headset", true);
  })) << "a removed device is still listed";
  const size_t at_removal = frames;
  EXPECT_TRUE(eventually([&] { return frames > at_removal + config->sample_rate / 10; }))
      << "the stream stopped with its device";
  EXPECT_FALSE(failed);
  stream->reset();
}

TEST(PulseHost, PlaysIntoASinkAndRecordsItsMonitorAtTheClocksPace) {
  auto host = connect();
  ASSERT_TRUE(host);
  const auto mic_sink = named(*host, "Microphone", false);
  const auto mic = named(*host, "Monitor of Microphone", true);
  ASSERT_TRUE(mic_sink && mic);
  auto tone = play_tone(*host, *mic_sink, 0.5f);
  ASSERT_TRUE(tone);
  auto config = host->default_input_config(*mic);
  ASSERT_TRUE(config);
  std::mutex m;
  std::vector<float> captured;
  auto stream = host->build_input_stream(
      *mic, *config,
      [&](const void* data, size_t samples) {
        std::lock_guard l(m);
        const auto* f = static_cast<const float*>(data);
        captured.insert(captured.end(), f, f + samples);
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.message();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return !captured.empty();
  })) << "nothing was captured";
  {
    std::lock_guard l(m);
    captured.clear();
  }
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(800ms);
  std::lock_guard l(m);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double frames = static_cast<double>(captured.size()) / config->channels;
  // Paced like a microphone: about as many frames as the time passed, not a burst.
  EXPECT_GT(frames, 0.5 * seconds * config->sample_rate);
  EXPECT_LT(frames, 1.3 * seconds * config->sample_rate);
  ASSERT_GT(captured.size(), 4000u);
  double sum = 0;
  for (size_t i = captured.size() - 4000; i < captured.size(); ++i) sum += captured[i] * captured[i];
  EXPECT_GT(std::sqrt(sum / 4000), 0.2) << "the tone played into the sink was not recorded from its monitor";
}

TEST(PulseHost, AStartSoundIsNotPlayedIntoTheOutputTheMicrophoneRecords) {
  auto host = connect();
  ASSERT_TRUE(host);
  const auto speakers = named(*host, "Speakers", false);
  const auto speakers_monitor = named(*host, "Monitor of Speakers", true);
  const auto mic_monitor = named(*host, "Monitor of Microphone", true);
  ASSERT_TRUE(speakers && speakers_monitor && mic_monitor);
  EXPECT_EQ(host->monitored_output(*speakers_monitor), speakers);
  EXPECT_EQ(host->monitored_output(*speakers), std::nullopt);

  // Listens on the speakers while the sound plays to them (the default output).
  auto loudest_on_speakers = [&](std::optional<DeviceId> recording_input) {
    auto config = host->default_input_config(*speakers_monitor);
    EXPECT_TRUE(config);
    auto peak = std::make_shared<std::atomic<float>>(0.0f);
    auto stream = host->build_input_stream(
        *speakers_monitor, *config,
        [peak](const void* data, size_t samples) {
          const auto* f = static_cast<const float*>(data);
          for (size_t i = 0; i < samples; ++i)
            if (std::fabs(f[i]) > peak->load()) peak->store(std::fabs(f[i]));
        },
        [](const std::string&) {});
    EXPECT_TRUE(stream) << stream.message();
    std::this_thread::sleep_for(100ms);
    pravik::audio::PlaybackOptions options;
    options.recording_input = recording_input;
    EXPECT_TRUE(pravik::audio::play_feedback_sound(
        *host, options, std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources/sounds/marimba_start.wav"));
    std::this_thread::sleep_for(100ms);
    return peak->load();
  };
  EXPECT_GT(loudest_on_speakers(mic_monitor), 0.05f)
      << "the start sound did not play while the microphone records";
  EXPECT_LT(loudest_on_speakers(speakers_monitor), 0.001f)
      << "the start sound played into the recorded output";
}

TEST(PulseHost, NoServerIsAnErrorAndNoServerIsStarted) {
  const char* before = getenv("PULSE_SERVER");
  const std::string saved = before ? before : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/pravik-no-server", 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto h = make_pulse_host(std::chrono::seconds(2));
  EXPECT_FALSE(h);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  if (before)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

TEST(PulseHost, AnOnDemandDictationRecordsFromThePressToTheStop) {
  auto host = connect();
  ASSERT_TRUE(host);
  const auto mic_sink = named(*host, "Microphone", false);
  ASSERT_TRUE(mic_sink);
  auto tone = play_tone(*host, *mic_sink, 0.3f);
  pravik::audio::AudioContext ctx;
  ctx.host = host;
  pravik::audio::AudioSettings s;
  s.vad_backend = pravik::audio::VadBackend::builtin;
  ctx.settings = pravik::audio::memory_settings(s);
  ctx.claim_headset = false;
  auto m = pravik::audio::AudioRecordingManager::create_tolerant(ctx);
  ASSERT_TRUE(m->ensure_vad());
  for (int dictation = 0; dictation < 2; ++dictation) {
    EXPECT_FALSE(m->is_open()) << "the on-demand microphone stayed open between dictations";
    auto start = m->try_start_recording("transcribe", 0);
    ASSERT_TRUE(start) << start.message();
    std::optional<pravik::audio::Unit> got;
    start->first_samples.recv_for(5s, got);
    EXPECT_TRUE(got);
    std::this_thread::sleep_for(1500ms);
    auto samples = m->finish_recording("transcribe", m->cancel_token());
    ASSERT_TRUE(samples);
    // 1.5 s passed between the press and the stop; all but the stream's opening is recorded.
    EXPECT_GT(samples->size(), 16000u * 12 / 10) << "dictation " << dictation;
    double sum = 0;
    for (float v : *samples) sum += v * v;
    EXPECT_GT(std::sqrt(sum / static_cast<double>(samples->size())), 0.1);
  }
  EXPECT_FALSE(m->is_open());
}

}  // namespace
}  // namespace pravik::platform::audio

namespace pravik::platform::audio {
namespace {

TEST(PulseHost, AServerThatRestartsEndsTheStreamWithAnErrorAndIsReachedAgain) {
  const char* config_file = getenv("PRAVIK_TEST_SOUND_PA");
  ASSERT_TRUE(config_file) << "run through with_pulse.sh";
  auto host = connect();
  ASSERT_TRUE(host);
  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  auto config = host->default_input_config(*def);
  ASSERT_TRUE(config);
  std::atomic<bool> failed{false};
  auto stream = host->build_input_stream(
      *def, *config, [](const void*, size_t) {}, [&](const std::string&) { failed = true; });
  ASSERT_TRUE(stream) << stream.message();
  run("pulseaudio --kill");
  EXPECT_TRUE(eventually([&] { return failed.load(); })) << "the stream outlived its server without an error";
  stream->reset();
  EXPECT_FALSE(host->devices()) << "devices listed without a server";
  run(std::string("pulseaudio -n -F ") + config_file + " --exit-idle-time=-1 --daemonize=yes");
  ASSERT_TRUE(eventually([&] { return run("pactl info >/dev/null 2>&1 && echo up") == "up"; }));
  EXPECT_TRUE(eventually([&] { return named(*host, "Monitor of Microphone", true).has_value(); }))
      << "the host did not reach the restarted server";
  auto again = host->default_input_device();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *def) << "the same device got a new id";
  EXPECT_TRUE(host->build_input_stream(
      *again, *config, [](const void*, size_t) {}, [](const std::string&) {}));
}

}  // namespace
}  // namespace pravik::platform::audio
