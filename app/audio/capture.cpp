// Capture callback variants, one per sample format, sharing one frame loop. The frame mean is taken
// in channel order into a float that starts at -0.0, so results do not depend on vector width.
#include "app/audio/capture.h"

#include <chrono>
#include <cstring>

namespace pravik::audio {

namespace {

template <SampleFormat F>
struct Conv;
template <>
struct Conv<SampleFormat::F32> {
  using T = float;
  static float f(T x) { return x; }
};
template <>
struct Conv<SampleFormat::I16> {
  using T = int16_t;
  static float f(T x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
};
template <>
struct Conv<SampleFormat::I32> {
  using T = int32_t;
  // Rounded to the nearest float first, then scaled: 2147483647 becomes exactly 1.0.
  static float f(T x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
};
template <>
struct Conv<SampleFormat::I8> {
  using T = int8_t;
  static float f(T x) { return static_cast<float>(x) * (1.0f / 128.0f); }
};
template <>
struct Conv<SampleFormat::U8> {
  using T = uint8_t;
  static float f(T x) { return static_cast<float>(static_cast<int>(x) - 128) * (1.0f / 128.0f); }
};

template <SampleFormat F>
struct Callback {
  using C = Conv<F>;
  std::optional<uint16_t> choice;
  uint16_t channels;
  AudioRingProducer producer;
  std::shared_ptr<CaptureCallbackState> state;

  void operator()(const void* data, size_t samples) {
    auto& st = *state;
    if (st.pause_requested.load(std::memory_order_acquire) && st.paused.load(std::memory_order_acquire))
      return;
    const auto* in = static_cast<const typename C::T*>(data);
    const size_t frames = samples / channels;
    if (st.first_block_ns.load(std::memory_order_relaxed) == 0) {
      st.first_block_frames.store(static_cast<uint32_t>(frames), std::memory_order_relaxed);
      st.first_block_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count(),
                              std::memory_order_release);
    }
    const size_t n = std::min(frames, producer.free_slots());
    if (channels == 1) {
      for (size_t i = 0; i < n; ++i) producer.write_at(i, C::f(in[i]));
    } else if (choice) {
      const size_t c = *choice;
      for (size_t i = 0; i < n; ++i) producer.write_at(i, C::f(in[i * channels + c]));
    } else {
      const float count = static_cast<float>(channels);
      for (size_t i = 0; i < n; ++i) {
        float sum = -0.0f;
        const auto* frame = in + i * channels;
        for (size_t c = 0; c < channels; ++c) sum += C::f(frame[c]);
        producer.write_at(i, sum / count);
      }
    }
    if (n > 0) producer.commit(n);
    if (frames > n) st.dropped_samples.fetch_add(frames - n, std::memory_order_relaxed);
    if (st.pause_requested.load(std::memory_order_acquire)) st.paused.store(true, std::memory_order_release);
  }
};

template <SampleFormat F>
platform::audio::InputDataCallback wrap(std::optional<uint16_t> choice, uint16_t channels,
                                        AudioRingProducer producer,
                                        std::shared_ptr<CaptureCallbackState> state) {
  // std::function needs a copyable target; the producer itself moves into one shared callback.
  auto cb =
      std::make_shared<Callback<F>>(Callback<F>{choice, channels, std::move(producer), std::move(state)});
  return [cb](const void* data, size_t samples) { (*cb)(data, samples); };
}

}  // namespace

bool has_capture_callback(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::I8:
    case SampleFormat::U8:
      return true;
    default:
      return false;
  }
}

float sample_to_float(SampleFormat format, const void* sample) {
  switch (format) {
    case SampleFormat::F32: {
      float v;
      std::memcpy(&v, sample, 4);
      return v;
    }
    case SampleFormat::I16: {
      int16_t v;
      std::memcpy(&v, sample, 2);
      return Conv<SampleFormat::I16>::f(v);
    }
    case SampleFormat::I32: {
      int32_t v;
      std::memcpy(&v, sample, 4);
      return Conv<SampleFormat::I32>::f(v);
    }
    case SampleFormat::I8:
      return Conv<SampleFormat::I8>::f(*static_cast<const int8_t*>(sample));
    case SampleFormat::U8:
      return Conv<SampleFormat::U8>::f(*static_cast<const uint8_t*>(sample));
    default:
      return 0.0f;
  }
}

platform::audio::InputDataCallback make_capture_callback(SampleFormat format,
                                                         std::optional<uint16_t> channel_choice,
                                                         uint16_t channels, AudioRingProducer producer,
                                                         std::shared_ptr<CaptureCallbackState> state) {
  if (channels == 0) return {};
  if (channel_choice && *channel_choice >= channels) channel_choice.reset();
  switch (format) {
    case SampleFormat::F32:
      return wrap<SampleFormat::F32>(channel_choice, channels, std::move(producer), std::move(state));
    case SampleFormat::I16:
      return wrap<SampleFormat::I16>(channel_choice, channels, std::move(producer), std::move(state));
    case SampleFormat::I32:
      return wrap<SampleFormat::I32>(channel_choice, channels, std::move(producer), std::move(state));
    case SampleFormat::I8:
      return wrap<SampleFormat::I8>(channel_choice, channels, std::move(producer), std::move(state));
    case SampleFormat::U8:
      return wrap<SampleFormat::U8>(channel_choice, channels, std::move(producer), std::move(state));
    default:
      return {};
  }
}

platform::audio::StreamErrorCallback make_capture_error_callback(
    std::shared_ptr<std::atomic<bool>> stream_failed) {
  return [stream_failed](const std::string&) { stream_failed->store(true, std::memory_order_release); };
}

}  // namespace pravik::audio
