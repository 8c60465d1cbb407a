// Conversion to 16 kHz frames, level meter bands and levels, the silent-microphone check, and the
// duration format of the logs.
#include <gtest/gtest.h>

#include <cmath>

#include "app/audio/resampler.h"
#include "app/audio/timing.h"
#include "app/audio/visualizer.h"
#include "audio_test_support.h"

namespace pravik::audio {
namespace {

std::vector<std::vector<float>> run(FrameResampler& r, const std::vector<float>& in, size_t piece) {
  std::vector<std::vector<float>> frames;
  auto sink = [&](std::span<const float> f) { frames.emplace_back(f.begin(), f.end()); };
  for (size_t i = 0; i < in.size(); i += piece)
    r.push(std::span<const float>(in.data() + i, std::min(piece, in.size() - i)), sink);
  r.flush(sink);
  return frames;
}

TEST(FrameResampler, At16kFramesPassThroughAndTheLastIsPadded) {
  auto r = FrameResampler::create(16000, 480);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->resampling());
  std::vector<float> in(1000, 0.5f);
  auto frames = run(**r, in, 333);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2][39], 0.5f);
  EXPECT_EQ(frames[2][40], 0.0f);
  EXPECT_EQ(frames[2].size(), 480u);
}

TEST(FrameResampler, DeviceRatesComeOutAt16kWithEverySampleConverted) {
  const auto speech = testing::speech_16k();
  for (double rate : {48000.0, 44100.0, 22050.0, 8000.0}) {
    auto device = testing::resample(speech, 16000, rate);
    auto r = FrameResampler::create(static_cast<uint32_t>(rate), 480);
    ASSERT_TRUE(r);
    auto frames = run(**r, device, 441);
    std::vector<float> out;
    for (auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    const uint64_t owed = (*r)->total_in() * 16000 / static_cast<uint64_t>(rate);
    EXPECT_GE((*r)->total_out(), owed) << rate;
    EXPECT_LE((*r)->total_out(), owed + 1) << rate;
    EXPECT_EQ(out.size() % 480, 0u);
    EXPECT_EQ(out.size(), (owed + 479) / 480 * 480) << rate;
    // The content survives the round trip (band-limited: 8 kHz loses the top octave).
    const size_t n = std::min(out.size(), speech.size()) - 200;
    std::vector<float> a(speech.begin() + 100, speech.begin() + static_cast<long>(n));
    std::vector<float> b(out.begin() + 100, out.begin() + static_cast<long>(n));
    EXPECT_GT(testing::best_correlation(a, b, 4), rate == 8000.0 ? 0.8 : 0.97) << rate;
  }
}

TEST(FrameResampler, ShortRecordingComesOutOnlyAtStopAndResetDropsOldInput) {
  auto r = FrameResampler::create(48000, 480);
  ASSERT_TRUE(r);
  size_t pushed_frames = 0;
  std::vector<float> in(1000, 0.25f);
  (*r)->push(in, [&](std::span<const float>) { ++pushed_frames; });
  EXPECT_EQ(pushed_frames, 0u);
  (*r)->reset();
  std::vector<float> flushed;
  (*r)->push(std::vector<float>(900, 0.25f),
             [&](std::span<const float> f) { flushed.insert(flushed.end(), f.begin(), f.end()); });
  (*r)->flush([&](std::span<const float> f) { flushed.insert(flushed.end(), f.begin(), f.end()); });
  EXPECT_EQ((*r)->total_in(), 900u);
  EXPECT_EQ((*r)->total_out(), 300u);
  EXPECT_EQ(flushed.size(), 480u);
  EXPECT_FALSE(FrameResampler::create(0, 480));
}

TEST(AudioVisualizer, WindowLengthFollowsTheRate) {
  const std::vector<std::pair<uint32_t, size_t>> cases = {{44100, 1024}, {48000, 2048}, {16000, 512},
                                                          {8000, 256},   {96000, 2048}, {22050, 512}};
  for (auto [rate, n] : cases) EXPECT_EQ(visualizer_window_length(rate), n) << rate;
}

TEST(AudioVisualizer, BandsAt48kStartAt400HzWithQuadraticSpacing) {
  AudioVisualizer v(48000);
  EXPECT_EQ(v.bands()[0], std::make_pair(17u, 18u));
  EXPECT_EQ(v.bands()[1], std::make_pair(17u, 19u));
  EXPECT_EQ(v.bands()[15].second, static_cast<uint32_t>(4000.0f * 2048 / 48000));
  AudioVisualizer low(4000);
  EXPECT_LE(low.bands()[15].second, 128u);
}

TEST(AudioVisualizer, SilenceIsZeroAndAFullScaleToneFillsItsBand) {
  AudioVisualizer v(48000);
  auto quiet = v.feed(std::vector<float>(2048 + 100, 0.0f));
  ASSERT_TRUE(quiet);
  for (float l : *quiet) EXPECT_EQ(l, 0.0f);
  EXPECT_FALSE(v.feed(std::vector<float>(100, 0.0f)));  // the extra 100 samples were dropped

  std::vector<float> tone(2048);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(std::sin(2 * M_PI * 400.0 * i / 48000.0));
  v.reset();
  auto loud = v.feed(tone);
  ASSERT_TRUE(loud);
  EXPECT_EQ((*loud)[0], 1.0f);
  for (float l : *loud) {
    EXPECT_GE(l, 0.0f);
    EXPECT_LE(l, 1.0f);
  }
}

TEST(SilentMicCheck, ReportsSilenceOnceAndSoundAfterIt) {
  std::vector<bool> reports;
  set_silent_mic_reporter([&](bool s) { reports.push_back(s); });
  reset_silent_mic_stats();
  std::vector<float> zeros(4800, -0.0f);
  for (int i = 0; i < 16; ++i) silent_mic_check(zeros, 48000);  // 1.6 s
  EXPECT_EQ(reports, std::vector<bool>{true});
  auto s = silent_mic_stats();
  EXPECT_TRUE(s.silence_reported);
  EXPECT_EQ(s.zero_samples, 16u * 4800u);
  EXPECT_EQ(s.sample_rate, 48000u);
  std::vector<float> sound(480, 0.1f);
  silent_mic_check(sound, 48000);
  silent_mic_check(zeros, 48000);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  EXPECT_TRUE(silent_mic_stats().sound_seen);

  // Without a running application nothing is reported, but the statistics still count.
  set_silent_mic_reporter(nullptr);
  reset_silent_mic_stats();
  for (int i = 0; i < 16; ++i) silent_mic_check(zeros, 48000);
  EXPECT_TRUE(silent_mic_stats().silence_reported);
  EXPECT_EQ(reports.size(), 2u);
}

TEST(FormatDuration, UsesTheLargestUnitWithoutTrailingZeros) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(milliseconds(12) + microseconds(500)), "12.5ms");
  EXPECT_EQ(format_duration(seconds(30)), "30s");
  EXPECT_EQ(format_duration(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(format_duration(nanoseconds(7)), "7ns");
  EXPECT_EQ(format_duration(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace pravik::audio
