// The preview's sound and clock; see preview_sound.h.
#include "app/preview/preview_sound.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "render/audio.h"

namespace pravik::preview {
namespace {
constexpr std::string_view kLog = "vakro_app_lib::preview";
}

PreviewSound::PreviewSound(std::shared_ptr<platform::audio::Host> host, Clock clock)
    : host_(std::move(host)),
      clock_(clock ? std::move(clock) : Clock([] { return g_get_monotonic_time(); })) {}

PreviewSound::~PreviewSound() {
  // Destroying the stream stops it; its callback does not run afterwards.
  stream_.reset();
}

void PreviewSound::set_sound(std::shared_ptr<const std::vector<float>> samples) {
  std::lock_guard guard(soundLock_);
  sound_ = std::move(samples);
}

void PreviewSound::open_output() {
  outputTried_ = true;
  if (!host_) return;
  auto device = host_->default_output_device();
  if (!device.ok()) {
    log::info(kLog, "The preview plays without sound: {}", device.message());
    return;
  }
  auto config = host_->default_output_config(*device);
  if (!config.ok() || config->channels == 0 || config->sample_rate == 0) {
    log::info(kLog, "The preview plays without sound: the output has no usable configuration");
    return;
  }
  config_ = *config;
  // We write floats; the layer converts for the device.
  config_.sample_format = platform::audio::SampleFormat::F32;
  auto stream = host_->build_output_stream(
      *device, config_, [this](void* data, std::size_t samples) { fill(data, samples); },
      [this](const std::string& error) {
        outputFailed_.store(true);
        log::warn(kLog, "The preview's sound stopped: {}", error);
      });
  if (!stream.ok()) {
    log::info(kLog, "The preview plays without sound: {}", stream.message());
    return;
  }
  stream_ = std::move(*stream);
}

void PreviewSound::fill(void* data, std::size_t samples) {
  auto* out = static_cast<float*>(data);
  std::size_t channels = std::max<std::size_t>(config_.channels, 1);
  std::size_t frames = samples / channels;
  std::shared_ptr<const std::vector<float>> sound;
  std::int64_t first = 0;
  double base = 0;
  {
    std::lock_guard guard(soundLock_);
    if (!running_) {
      std::memset(out, 0, samples * sizeof(float));
      return;
    }
    sound = sound_;
    first = framesTaken_ - startFrame_;
    base = outputBase_;
    // Counted now, under the same lock as a play's new start, so the two never mix.
    framesTaken_ += std::int64_t(frames);
  }
  double rate = double(config_.sample_rate);
  for (std::size_t f = 0; f < frames; ++f) {
    float v = 0;
    if (sound && !sound->empty()) {
      // Output frame -> mix sample, linearly between samples when the rates differ.
      double at = (base + double(first + std::int64_t(f)) / rate) * render::kMixRate;
      if (at >= 0) {
        auto i = std::size_t(at);
        if (i < sound->size()) {
          double u = at - double(i);
          float a = (*sound)[i], b = i + 1 < sound->size() ? (*sound)[i + 1] : a;
          v = float(a + (b - a) * u);
        }
      }
    }
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  std::memset(out + frames * channels, 0, (samples - frames * channels) * sizeof(float));
}

void PreviewSound::play(double at) {
  if (!outputTried_) open_output();
  // A failed output stays silent: the next play goes by the monotonic clock without it.
  if (stream_ && outputFailed_.load()) stream_.reset();
  base_ = std::max(at, 0.0);
  startedUs_ = clock_();
  playing_ = true;
  byClock_ = false;
  seenFrames_ = 0;
  seenUs_ = startedUs_;
  {
    std::lock_guard guard(soundLock_);
    outputBase_ = base_;
    startFrame_ = framesTaken_;
    running_ = true;
  }
  if (stream_) {
    if (auto played = stream_->play(); !played.ok()) {
      log::warn(kLog, "The preview's sound could not start: {}", played.message());
      stream_.reset();
    }
  }
}

void PreviewSound::pause() {
  if (!playing_) return;
  base_ = position();
  playing_ = false;
  {
    std::lock_guard guard(soundLock_);
    running_ = false;
  }
  if (stream_) (void)stream_->pause();
}

void PreviewSound::seek(double at) {
  bool was = playing_;
  if (was) {
    play(at);
  } else {
    base_ = std::max(at, 0.0);
  }
}

double PreviewSound::position() const {
  if (!playing_) return base_;
  if (stream_ && !byClock_) {
    std::int64_t frames = 0;
    {
      std::lock_guard guard(soundLock_);
      frames = framesTaken_ - startFrame_;
    }
    const std::int64_t now = clock_();
    if (frames != seenFrames_) {
      seenFrames_ = frames;
      seenUs_ = now;
    }
    const double at = base_ + double(frames) / double(config_.sample_rate);
    if (!outputFailed_.load() && now - seenUs_ < kStalledUs) return at;
    // The time since the output last took frames counts as played, so the clock does not stand
    // still for the half second it took to notice.
    if (!outputFailed_.load())
      log::warn(kLog, "The preview's sound output stopped taking sound; the picture plays on without it");
    byClock_ = true;
    base_ = at;
    startedUs_ = seenUs_;
  }
  return base_ + double(clock_() - startedUs_) / 1e6;
}

}  // namespace pravik::preview
