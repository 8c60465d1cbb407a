// Input stream set-up and the recorder worker on the headless audio host: real speech at device
// rates and layouts reaches the recording as 16 kHz mono, with levels, first-samples notice and
// detector decisions; configuration choice, caching and the failure paths.
#include "app/audio/recorder.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/audio/claim_headset.h"
#include "app/audio/input_stream.h"
#include "app/audio/vad/builtin.h"
#include "app/audio/vad/silero.h"
#include "app/audio/vad/smoothed.h"
#include "audio_test_support.h"
#include "base/log.h"

namespace pravik::audio {
namespace {

using platform::audio::ConfigRange;
using platform::audio::HeadlessDevice;
using platform::audio::HeadlessHost;
using platform::audio::SampleFormat;

struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  int id;
  LogCapture() {
    id = log::add_sink([](log::Level, std::string_view) { return true; },
                       [this](const log::Record& r) {
                         std::lock_guard l(m);
                         lines.emplace_back(r.message);
                       });
  }
  ~LogCapture() { log::remove_sink(id); }
  bool has(const std::string& needle) {
    std::lock_guard l(m);
    for (auto& s : lines)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST(FetchPreferredConfig, PrefersFloatThenI16ThenI32AmongRangesHoldingTheDefaultRate) {
  struct Case {
    std::vector<ConfigRange> ranges;
    SampleFormat format;
    uint16_t channels;
  };
  const std::vector<Case> cases = {
      {{{2, 8000, 48000, {}, SampleFormat::I16}, {2, 8000, 48000, {}, SampleFormat::F32}},
       SampleFormat::F32,
       2},
      {{{2, 8000, 48000, {}, SampleFormat::I32}, {2, 8000, 48000, {}, SampleFormat::I16}},
       SampleFormat::I16,
       2},
      {{{1, 48000, 48000, {}, SampleFormat::F32}, {2, 8000, 96000, {}, SampleFormat::F32}},
       SampleFormat::F32,
       1},
      {{{2, 8000, 44100, {}, SampleFormat::F32}, {4, 48000, 96000, {}, SampleFormat::I16}},
       SampleFormat::I16,
       4},
      {{{2, 8000, 48000, {}, SampleFormat::U16}, {2, 8000, 48000, {}, SampleFormat::U8}},
       SampleFormat::U16,
       2},
  };
  for (const auto& tc : cases) {
    HeadlessHost host;
    HeadlessDevice d{"Mic", false, testing::config(1, 48000, SampleFormat::I8)};
    d.input_ranges = tc.ranges;
    auto id = host.add_device(d);
    auto c = fetch_preferred_config(host, id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sample_format, tc.format);
    EXPECT_EQ(c->channels, tc.channels);
    EXPECT_EQ(c->sample_rate, 48000u);
  }
  // No range holds the rate, or the ranges cannot be listed: the device default, with a warning.
  LogCapture logs;
  HeadlessHost host;
  HeadlessDevice d{"Mic", false, testing::config(1, 48000, SampleFormat::I8)};
  d.input_ranges = {{2, 8000, 16000, {}, SampleFormat::F32}};
  auto id = host.add_device(d);
  EXPECT_EQ(fetch_preferred_config(host, id)->sample_format, SampleFormat::I8);
  EXPECT_TRUE(logs.has("No supported config matched device default rate 48000, using default config"));
  d.ranges_fail = true;
  auto id2 = host.add_device(d);
  EXPECT_EQ(fetch_preferred_config(host, id2)->sample_format, SampleFormat::I8);
  EXPECT_TRUE(logs.has("Could not enumerate input configs"));
}

TEST(BuildInputStream, RefusesFormatsWithoutCallbackAndReportsLayerErrors) {
  struct Case {
    SampleFormat format;
    std::string build_error, play_error, expected;
  };
  const std::vector<Case> cases = {
      {SampleFormat::F64, "", "", "Unsupported sample format: F64"},
      {SampleFormat::U16, "", "", "Unsupported sample format: U16"},
      {SampleFormat::F32, "device busy", "", "Failed to build input stream: device busy"},
      {SampleFormat::F32, "", "cannot start", "Failed to start microphone stream: cannot start"},
  };
  for (const auto& tc : cases) {
    HeadlessHost host;
    HeadlessDevice d{"Mic", false, testing::config(1, 16000, tc.format)};
    d.build_error = tc.build_error;
    d.play_error = tc.play_error;
    auto id = host.add_device(d);
    PreferredConfigCache cache;
    auto r = build_input_stream(host, id, cache, std::nullopt, std::make_shared<CaptureCallbackState>(),
                                std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), tc.expected);
    EXPECT_FALSE(cache.entry);  // a failed open never writes the cache
  }
}

TEST(BuildInputStream, CachesTheConfigurationPerDeviceAndSizesTheRing) {
  HeadlessHost host;
  auto a = host.add_device({"Mic", false, testing::config(2, 44100)});
  auto b = host.add_device({"Mic", false, testing::config(1, 48000)});  // same name, other device
  PreferredConfigCache cache;
  auto open = [&](platform::audio::DeviceId id) {
    return build_input_stream(host, id, cache, uint16_t{5}, std::make_shared<CaptureCallbackState>(),
                              std::make_shared<std::atomic<bool>>(false));
  };
  LogCapture logs;
  auto first = open(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->consumer.capacity(), 88200u);
  EXPECT_TRUE(logs.has(
      "Selected input channel 6 is out of range for a 2-channel device; averaging all channels instead"));
  first->stream.reset();
  const size_t queries = host.config_queries(a);
  auto second = open(a);
  ASSERT_TRUE(second);
  EXPECT_EQ(host.config_queries(a), queries);  // cached=true: no configuration query
  EXPECT_TRUE(logs.has("(cached=true)"));
  second->stream.reset();
  auto other = open(b);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sample_rate, 48000u);  // not the cached 44.1 kHz of the first "Mic"
  EXPECT_EQ(other->consumer.capacity(), 96000u);
}

// One headless microphone playing the speech fixture at a device rate and layout.
struct Mic {
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  platform::audio::DeviceId id = 0;
  Mic(uint32_t rate, uint16_t channels, SampleFormat format, std::vector<float> mono16k, double speed = 8.0) {
    auto device_audio = testing::interleave(testing::resample(mono16k, 16000, rate), channels);
    HeadlessDevice d{"Headless Mic", false, testing::config(channels, rate, format)};
    d.source = platform::audio::buffer_source(std::move(device_audio));
    id = host->add_device(d);
    host->set_default_input(id);
    host->set_speed(speed);
    host->set_block_frames(rate / 100);
  }
};

struct Capture {
  std::vector<float> samples;
  std::vector<Levels> levels;
  bool first_samples = false;
};

Capture record(AudioRecorder& r, Mic& mic, uint8_t vad_mode, std::chrono::milliseconds length) {
  Capture out;
  auto levels = std::make_shared<std::vector<Levels>>();
  auto mtx = std::make_shared<std::mutex>();
  r.set_level_callback([levels, mtx](const Levels& l) {
    std::lock_guard g(*mtx);
    levels->push_back(l);
  });
  EXPECT_FALSE(r.open(std::nullopt));
  auto [tx, rx] = Channel<Unit>::make();
  EXPECT_TRUE(r.start_recorder(std::move(tx), vad_mode));
  std::optional<Unit> got;
  out.first_samples = rx.recv_for(std::chrono::seconds(5), got) == Channel<Unit>::RecvStatus::ok;
  std::this_thread::sleep_for(length);
  auto s = r.stop_recorder();
  EXPECT_TRUE(s) << s.message();
  if (s) out.samples = std::move(*s);
  std::lock_guard g(*mtx);
  out.levels = *levels;
  return out;
}

TEST(AudioRecorder, SpeechAtAnyDeviceRateArrivesAs16kMono) {
  const auto speech = testing::speech_16k();
  struct Case {
    uint32_t rate;
    uint16_t channels;
    SampleFormat format;
  };
  for (const auto& tc : std::vector<Case>{{48000, 2, SampleFormat::F32},
                                          {44100, 1, SampleFormat::I16},
                                          {16000, 1, SampleFormat::I32},
                                          {48000, 2, SampleFormat::U8}}) {
    Mic mic(tc.rate, tc.channels, tc.format, speech);
    AudioRecorder r(mic.host);
    r.set_claim_headset(false);
    // 6.5 s of speech at eight times real speed, plus margin for the stream to start.
    auto cap = record(r, mic, 0, std::chrono::milliseconds(1200));
    r.close_recorder();
    EXPECT_TRUE(cap.first_samples);
    ASSERT_GE(cap.samples.size(), speech.size() * 9 / 10) << tc.rate;
    EXPECT_EQ(cap.samples.size() % 480, 0u);
    // The recording holds the fixture (from the start of the stream; the start may sit a little in).
    std::vector<float> probe(speech.begin() + 16000, speech.begin() + 20000);
    double best = 0;
    for (size_t off = 0; off + probe.size() < cap.samples.size() && off < 24000; ++off) {
      double ab = 0, aa = 0, bb = 0;
      for (size_t i = 0; i < probe.size(); ++i) {
        const double x = probe[i], y = cap.samples[off + i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
      }
      if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    EXPECT_GT(best, tc.format == SampleFormat::U8 ? 0.8 : 0.95) << tc.rate << " " << tc.channels;
    // Levels went to the pill, and speech lit some bands.
    ASSERT_GT(cap.levels.size(), 20u);
    float peak = 0;
    for (auto& l : cap.levels)
      for (float v : l) peak = std::max(peak, v);
    EXPECT_GT(peak, 0.5f);
  }
}

TEST(AudioRecorder, AStreamOpenedForARecordingKeepsWhatItCapturedBeforeTheStart) {
  // The source speaks (a constant level) for its first 250 ms, then falls silent; the Start comes
  // 400 ms after the open. Opened for a recording, the recording begins with the stream's first
  // sample; opened idle, what came before the Start is thrown away as before.
  std::vector<float> source(16000, 0.0f);
  std::fill(source.begin(), source.begin() + 4000, 0.5f);
  for (bool for_recording : {true, false}) {
    Mic mic(16000, 1, SampleFormat::F32, source, 1.0);
    AudioRecorder r(mic.host);
    r.set_claim_headset(false);
    ASSERT_FALSE(r.open(std::nullopt, for_recording));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto [tx, rx] = Channel<Unit>::make();
    ASSERT_TRUE(r.start_recorder(std::move(tx), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto samples = r.stop_recorder();
    r.close_recorder();
    ASSERT_TRUE(samples) << samples.message();
    ASSERT_GE(samples->size(), 3200u) << for_recording;
    const double level = testing::rms(samples->data(), 3200);
    if (for_recording)
      EXPECT_GT(level, 0.4) << "the first 200 ms of the recording are not the stream's first samples";
    else
      EXPECT_LT(level, 0.05) << "an idle stream's samples before the Start reached the recording";
  }
}

DetectorSlot builtin_slot() {
  auto smoothed =
      std::make_shared<audio::vad::SmoothedVad>(std::make_unique<audio::vad::BuiltinVad>(), 29, 29, 4);
  return DetectorSlot{std::make_shared<std::mutex>(), smoothed, 256, 29, 104};
}

TEST(AudioRecorder, DetectionKeepsSpeechAndDropsSilence) {
  const auto speech = testing::speech_16k();
  std::vector<DetectorSlot> slots{builtin_slot()};
  if (testing::silero_model_present()) {
    auto silero = audio::vad::SileroVad::load(std::filesystem::path(PRAVIK_SOURCE_DIR) /
                                              "resources/models/silero_vad_v4.onnx");
    ASSERT_TRUE(silero);
    size_t n = (*silero)->frame_samples();
    auto f450 = *audio::vad::frames_for_ms(450, n), f60 = *audio::vad::frames_for_ms(60, n),
         f1650 = *audio::vad::frames_for_ms(1650, n);
    auto smoothed = std::make_shared<audio::vad::SmoothedVad>(std::move(*silero), f450, f450, f60);
    slots.push_back(DetectorSlot{std::make_shared<std::mutex>(), smoothed, n, f450, f1650});
  }
  for (auto& slot : slots) {
    // Speech with two seconds of silence before it: the recording keeps the speech, not the lead.
    std::vector<float> audio(32000, 0.0f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    Mic mic(48000, 2, SampleFormat::F32, audio);
    AudioRecorder r(mic.host);
    r.set_claim_headset(false);
    r.set_detector(slot);
    std::vector<float> forwarded;
    std::mutex fm;
    r.set_frame_callback([&](std::span<const float> s) {
      std::lock_guard l(fm);
      forwarded.insert(forwarded.end(), s.begin(), s.end());
    });
    auto cap = record(r, mic, 1, std::chrono::milliseconds(1400));
    r.close_recorder();
    EXPECT_GT(cap.samples.size(), speech.size() / 2) << slot.frame_length;
    EXPECT_LT(cap.samples.size(), audio.size() - 16000) << slot.frame_length;
    EXPECT_GT(20 * std::log10(testing::rms(cap.samples.data(), cap.samples.size())), -30.0);
    std::lock_guard l(fm);
    EXPECT_EQ(forwarded, cap.samples);  // every kept span went to the live consumers too

    // Silence alone keeps nothing.
    Mic quiet(48000, 1, SampleFormat::F32, std::vector<float>(48000, 0.0f));
    AudioRecorder q(quiet.host);
    q.set_claim_headset(false);
    q.set_detector(slot);
    auto none = record(q, quiet, 2, std::chrono::milliseconds(400));
    EXPECT_TRUE(none.samples.empty()) << slot.frame_length;
  }
}

TEST(AudioRecorder, StartStopAndFailureStates) {
  HeadlessHost empty;
  auto none = std::make_shared<HeadlessHost>();
  AudioRecorder no_device(none);
  auto err = no_device.open(std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, OpenErrorKind::not_found);
  EXPECT_EQ(err->message, "No input device found");
  EXPECT_EQ(no_device.stop_recorder().message(), "Recorder is not open");
  EXPECT_EQ(no_device.start_recorder({}, 1).message(), "Recorder is not open");

  auto host = std::make_shared<HeadlessHost>();
  HeadlessDevice denied{"Mic", false, testing::config(1, 16000)};
  denied.build_error = "Permission Denied by the system";
  host->set_default_input(host->add_device(denied));
  AudioRecorder r(host);
  auto e = r.open(std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, OpenErrorKind::permission_denied);
  EXPECT_FALSE(r.is_open());
  EXPECT_TRUE(is_permission_denied("HRESULT 0x80070005"));
  EXPECT_FALSE(is_permission_denied("device busy"));
}

TEST(AudioRecorder, HungCallbackTimesOutAndTheNextOpenRebuilds) {
  Mic mic(16000, 1, SampleFormat::F32, std::vector<float>(160000, 0.1f), 1.0);
  RecorderLimits limits;
  limits.pause_timeout = std::chrono::milliseconds(300);
  AudioRecorder r(mic.host, limits);
  r.set_claim_headset(false);
  ASSERT_FALSE(r.open(std::nullopt));
  auto [tx, rx] = Channel<Unit>::make();
  ASSERT_TRUE(r.start_recorder(std::move(tx), 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  mic.host->set_callbacks_stalled(true);
  LogCapture logs;
  auto s = r.stop_recorder();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->empty());
  EXPECT_TRUE(logs.has("Timed out waiting for the microphone callback to pause"));
  EXPECT_TRUE(r.stream_failed());
  for (int i = 0; i < 100 && !r.worker_finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(r.worker_finished());
  mic.host->set_callbacks_stalled(false);
  EXPECT_FALSE(r.open(std::nullopt));
  EXPECT_TRUE(logs.has("Capture stream failed; rebuilding microphone stream"));
  EXPECT_EQ(mic.host->streams_built(mic.id), 2u);
  r.close_recorder();
  EXPECT_EQ(r.stop_recorder().message(), "Recorder is not open");
}

TEST(AudioRecorder, StreamErrorIsLoggedOnceAndTheHealthyRecorderIsKept) {
  Mic mic(16000, 1, SampleFormat::F32, std::vector<float>(16000, 0.1f), 1.0);
  AudioRecorder r(mic.host);
  r.set_claim_headset(false);
  ASSERT_FALSE(r.open(std::nullopt));
  ASSERT_FALSE(r.open(RecorderDevice{mic.id + 7, false}));  // healthy: nothing restarts
  EXPECT_EQ(mic.host->streams_built(mic.id), 1u);
  LogCapture logs;
  mic.host->fail_streams(mic.id, "device unplugged");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(r.stream_failed());
  EXPECT_TRUE(logs.has("Microphone backend reported a stream error; it will be rebuilt"));
  ASSERT_FALSE(r.open(std::nullopt));
  EXPECT_EQ(mic.host->streams_built(mic.id), 2u);
}

TEST(AudioRecorder, LongRecordingsStopGrowingAtTheLimit) {
  Mic mic(16000, 1, SampleFormat::F32, std::vector<float>(64000, 0.1f), 8.0);
  RecorderLimits limits;
  limits.max_recording_samples = 8000;
  AudioRecorder r(mic.host, limits);
  r.set_claim_headset(false);
  LogCapture logs;
  auto cap = record(r, mic, 0, std::chrono::milliseconds(400));
  EXPECT_EQ(cap.samples.size(), 8000u);
  EXPECT_TRUE(logs.has("maximum length"));
}

TEST(HeadsetClaim, PlaysSilenceToTheSameNamedOutputWhileTheMicrophoneIsOpen) {
  auto host = std::make_shared<HeadlessHost>();
  HeadlessDevice in{"Headset", false, testing::config(1, 16000)};
  in.source = platform::audio::buffer_source(std::vector<float>(16000, 0.2f));
  auto mic = host->add_device(in);
  HeadlessDevice out{"Headset", false, std::nullopt, testing::config(2, 48000)};
  auto spk = host->add_device(out);
  HeadlessDevice builtin{"Built-in Microphone", false, testing::config(1, 16000)};
  auto bmic = host->add_device(builtin);
  HeadlessDevice odd{"Odd", false, testing::config(1, 16000)};
  auto odd_mic = host->add_device(odd);
  host->add_device({"Odd", false, std::nullopt, testing::config(2, 48000, SampleFormat::I24)});

  HeadlessDevice duplex{"Sound Card", false, testing::config(2, 48000), testing::config(2, 48000)};
  auto card = host->add_device(duplex);

  LogCapture logs;
  EXPECT_FALSE(claim_headset(*host, bmic));
  EXPECT_FALSE(claim_headset(*host, card));  // one device with both directions is not a headset pair
  EXPECT_FALSE(claim_headset(*host, odd_mic));
  EXPECT_TRUE(logs.has("Cannot claim 'Odd': no silence for sample format I24"));

  AudioRecorder r(host);
  ASSERT_FALSE(r.open(RecorderDevice{mic, false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(host->streams_built(spk), 1u);
  EXPECT_TRUE(logs.has("Playing silence to 'Headset' while its microphone is open"));
  auto rendered = host->rendered(spk);
  EXPECT_FALSE(rendered.empty());
  for (float v : rendered) EXPECT_EQ(v, 0.0f);
  r.close_recorder();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host->live_streams(), 0u);  // the claim ended with the microphone stream

  // The screen recording's claim picks the usual microphone when the chosen id is unknown.
  RecorderDeviceLister lister = [] {
    return Result<std::vector<RecorderMicrophone>>(
        std::vector<RecorderMicrophone>{{"a", "Built-in Microphone", false}, {"b", "Headset", true}});
  };
  auto tx = claim_headset_for_recording(host, lister, std::string("zzz"));
  ASSERT_TRUE(tx);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(host->streams_built(spk), 2u);
  EXPECT_EQ(host->live_streams(), 2u);  // silence out, listening in
  tx->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(host->live_streams(), 0u);
}

}  // namespace
}  // namespace pravik::audio
