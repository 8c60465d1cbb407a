// The real-time path: the audio ring's positions and wrap-around, the capture callback's sample
// conversions, channel reduction, drops and pause handshake.
#include "app/audio/capture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/audio/ring.h"

namespace pravik::audio {
namespace {

using platform::audio::SampleFormat;

std::vector<float> drain(AudioRingConsumer& c) {
  size_t n = c.available(c.capacity());
  auto [a, b] = c.read(n);
  std::vector<float> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  c.release(n);
  return out;
}

TEST(AudioRing, EverySlotFillsAndPositionsWrap) {
  auto [p, c] = make_audio_ring(4);
  const float v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(p.free_slots(), 4u);
  p.write(v, 4);
  p.commit(4);
  EXPECT_EQ(p.free_slots(), 0u);
  EXPECT_FALSE(p.reserve(1));
  ASSERT_EQ(c.available(4), 4u);
  c.release(2);
  ASSERT_EQ(p.free_slots(), 2u);
  p.write(v + 4, 2);  // slots 0 and 1, positions 4 and 5
  p.commit(2);
  auto got = drain(c);
  EXPECT_EQ(got, (std::vector<float>{2, 3, 4, 5}));
  p.write(v + 6, 2);
  p.commit(2);  // 8 values in all: positions back at 0
  EXPECT_EQ(drain(c), (std::vector<float>{6, 7}));
  EXPECT_EQ(p.free_slots(), 4u);
}

TEST(AudioRing, EitherHalfMayGoFirst) {
  { auto [p, c] = make_audio_ring(8); }  // producer destroyed after consumer or before: both fine
  auto pair = make_audio_ring(8);
  AudioRingConsumer c = std::move(pair.second);
  { AudioRingProducer p = std::move(pair.first); }
  EXPECT_EQ(c.capacity(), 8u);
  auto empty = make_audio_ring(0);
  EXPECT_EQ(empty.first.free_slots(), 0u);
}

struct ConversionCase {
  SampleFormat format;
  std::vector<uint8_t> bytes;  // one sample
  float expected;
};

template <class T>
std::vector<uint8_t> bytes_of(T v) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

TEST(CaptureCallback, ConvertsEveryFormat) {
  const std::vector<ConversionCase> cases = {
      {SampleFormat::I16, bytes_of<int16_t>(-32768), -1.0f},
      {SampleFormat::I16, bytes_of<int16_t>(32767), 0.999969482421875f},
      {SampleFormat::I16, bytes_of<int16_t>(0), 0.0f},
      {SampleFormat::I32, bytes_of<int32_t>(INT32_MIN), -1.0f},
      {SampleFormat::I32, bytes_of<int32_t>(INT32_MAX), 1.0f},
      {SampleFormat::I8, bytes_of<int8_t>(-128), -1.0f},
      {SampleFormat::I8, bytes_of<int8_t>(127), 0.9921875f},
      {SampleFormat::U8, bytes_of<uint8_t>(0), -1.0f},
      {SampleFormat::U8, bytes_of<uint8_t>(128), 0.0f},
      {SampleFormat::U8, bytes_of<uint8_t>(255), 0.9921875f},
      {SampleFormat::F32, bytes_of<float>(0.25f), 0.25f},
  };
  for (const auto& tc : cases) {
    auto [p, c] = make_audio_ring(8);
    auto state = std::make_shared<CaptureCallbackState>();
    auto cb = make_capture_callback(tc.format, std::nullopt, 1, std::move(p), state);
    ASSERT_TRUE(cb);
    cb(tc.bytes.data(), 1);
    auto got = drain(c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tc.expected) << platform::audio::sample_format_name(tc.format);
  }
  for (auto f : {SampleFormat::I24, SampleFormat::I64, SampleFormat::U16, SampleFormat::U32,
                 SampleFormat::U64, SampleFormat::F64}) {
    auto [p, c] = make_audio_ring(8);
    EXPECT_FALSE(
        make_capture_callback(f, std::nullopt, 1, std::move(p), std::make_shared<CaptureCallbackState>()));
  }
}

TEST(CaptureCallback, ReducesChannelsToMono) {
  struct Case {
    std::optional<uint16_t> choice;
    std::vector<float> block;
    uint16_t channels;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {0.5f, -0.5f, 1.0f, 0.0f}, 2, {0.0f, 0.5f}},
      {1, {0.5f, -0.5f, 1.0f, 0.25f}, 2, {-0.5f, 0.25f}},
      {0, {0.1f, 0.2f, 0.3f}, 1, {0.1f, 0.2f, 0.3f}},
      // A trailing partial frame is neither written nor counted.
      {std::nullopt, {0.2f, 0.4f, 0.6f}, 2, {0.3f}},
  };
  for (const auto& tc : cases) {
    auto [p, c] = make_audio_ring(16);
    auto state = std::make_shared<CaptureCallbackState>();
    auto cb = make_capture_callback(SampleFormat::F32, tc.choice, tc.channels, std::move(p), state);
    cb(tc.block.data(), tc.block.size());
    auto got = drain(c);
    ASSERT_EQ(got.size(), tc.expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], tc.expected[i]);
    EXPECT_EQ(state->dropped_samples.load(), 0u);
  }
}

TEST(CaptureCallback, CountsWhatDoesNotFit) {
  auto [p, c] = make_audio_ring(100);
  auto state = std::make_shared<CaptureCallbackState>();
  auto cb = make_capture_callback(SampleFormat::F32, std::nullopt, 2, std::move(p), state);
  std::vector<float> block(480 * 2);
  for (size_t i = 0; i < 480; ++i) block[2 * i] = block[2 * i + 1] = static_cast<float>(i);
  cb(block.data(), block.size());
  auto got = drain(c);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back(), 99.0f);  // the frames left out are the last ones
  EXPECT_EQ(state->dropped_samples.load(), 380u);

  // No free slot at all: everything is counted, nothing published.
  auto [p2, c2] = make_audio_ring(2);
  auto s2 = std::make_shared<CaptureCallbackState>();
  auto cb2 = make_capture_callback(SampleFormat::F32, std::nullopt, 1, std::move(p2), s2);
  float two[2] = {1, 2};
  cb2(two, 2);
  cb2(two, 2);
  EXPECT_EQ(s2->dropped_samples.load(), 2u);
  EXPECT_EQ(c2.available(2), 2u);
}

TEST(CaptureCallback, PauseHandshakeWritesOneMoreBlockThenStops) {
  auto [p, c] = make_audio_ring(64);
  auto state = std::make_shared<CaptureCallbackState>();
  auto cb = make_capture_callback(SampleFormat::F32, std::nullopt, 1, std::move(p), state);
  float block[4] = {1, 2, 3, 4};
  state->pause_requested.store(true);
  cb(block, 4);
  EXPECT_TRUE(state->paused.load());
  cb(block, 4);
  EXPECT_EQ(drain(c).size(), 4u);
  EXPECT_EQ(state->dropped_samples.load(), 0u);
  state->paused.store(false);
  state->pause_requested.store(false);
  cb(block, 4);
  EXPECT_EQ(drain(c).size(), 4u);
}

TEST(CaptureErrorCallback, RaisesTheFlag) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  make_capture_error_callback(failed)("device went away");
  EXPECT_TRUE(failed->load());
}

}  // namespace
}  // namespace pravik::audio
