// Band levels through a kissfft forward complex FFT (no scaling) and the silent-microphone check.
#include "app/audio/visualizer.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace pravik::audio {

size_t visualizer_window_length(uint32_t device_rate) {
  const double target = std::round(static_cast<double>(device_rate) / 30.0);
  size_t best = 256;
  double best_d = std::abs(256.0 - target);
  for (size_t n : {512u, 1024u, 2048u}) {
    double d = std::abs(static_cast<double>(n) - target);
    if (d < best_d) {  // ties keep the smaller length
      best = n;
      best_d = d;
    }
  }
  return best;
}

AudioVisualizer::AudioVisualizer(uint32_t device_rate)
    : rate_(device_rate), n_(visualizer_window_length(device_rate)) {
  window_.resize(n_);
  for (size_t i = 0; i < n_; ++i)
    window_[i] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n_))));
  const float r = static_cast<float>(rate_);
  const float nyquist = r / 2.0f;
  const float low = std::min(nyquist, 400.0f);
  const float high = std::min(nyquist, 4000.0f);
  const float span = high - low;
  const float nf = static_cast<float>(n_);
  const uint32_t half = static_cast<uint32_t>(n_ / 2);
  for (uint32_t b = 0; b < 16; ++b) {
    float t0 = static_cast<float>(b) / 16.0f, t1 = static_cast<float>(b + 1) / 16.0f;
    float f0 = low + span * t0 * t0;
    float f1 = low + span * t1 * t1;
    auto first = static_cast<uint32_t>(f0 * nf / r);
    auto end = static_cast<uint32_t>(f1 * nf / r);
    if (end <= first) end = first + 1;
    bands_[b] = {std::min(first, half), std::min(end, half)};
  }
  plan_ = kiss_fft_alloc(static_cast<int>(n_), 0, nullptr, nullptr);
  fft_in_.resize(2 * n_);
  fft_out_.resize(2 * n_);
  buffer_.reserve(n_ * 2);
}

AudioVisualizer::~AudioVisualizer() {
  kiss_fft_free(plan_);
}

std::optional<Levels> AudioVisualizer::feed(std::span<const float> samples) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  if (buffer_.size() < n_) return std::nullopt;
  double sum = 0;
  for (size_t i = 0; i < n_; ++i) sum += buffer_[i];
  const float mean = static_cast<float>(sum / static_cast<double>(n_));
  for (size_t i = 0; i < n_; ++i) {
    fft_in_[2 * i] = (buffer_[i] - mean) * window_[i];
    fft_in_[2 * i + 1] = 0.0f;
  }
  kiss_fft(static_cast<kiss_fft_cfg>(plan_), reinterpret_cast<const kiss_fft_cpx*>(fft_in_.data()),
           reinterpret_cast<kiss_fft_cpx*>(fft_out_.data()));
  Levels levels{};
  const double nn = static_cast<double>(n_);
  for (size_t b = 0; b < 16; ++b) {
    auto [first, end] = bands_[b];
    if (end <= first) continue;
    double p = 0;
    for (uint32_t k = first; k < end; ++k) {
      double re = fft_out_[2 * k], im = fft_out_[2 * k + 1];
      p += re * re + im * im;
    }
    p /= static_cast<double>(end - first);
    double db = p > 1e-12 ? 20.0 * std::log10(std::sqrt(p) / nn) : -80.0;
    double level = std::clamp((db + 68.0) / 38.0, 0.0, 1.0);
    level = std::clamp(std::pow(level * 1.3, 0.7), 0.0, 1.0);
    levels[b] = static_cast<float>(level);
  }
  for (size_t i = 1; i < 15; ++i)
    levels[i] = 0.7f * levels[i] + 0.15f * levels[i - 1] + 0.15f * levels[i + 1];
  buffer_.clear();
  return levels;
}

namespace {

struct SilentMicStats {
  std::atomic<uint64_t> zero_samples{0};
  std::atomic<uint32_t> sample_rate{0};
  std::atomic<bool> sound_seen{false};
  std::atomic<bool> silence_reported{false};
};
SilentMicStats g_stats;

struct ReporterSlot {
  std::mutex mutex;
  SilentMicReporter reporter;
};
// Never destroyed: a recording manager gives its reporter back in its destructor, which may run
// while the process ends.
ReporterSlot& reporter_slot() {
  static auto* slot = new ReporterSlot;
  return *slot;
}

void report(bool silent) {
  SilentMicReporter r;
  {
    ReporterSlot& slot = reporter_slot();
    std::lock_guard lock(slot.mutex);
    r = slot.reporter;
  }
  if (!r) return;
  if (silent)
    log::warn(log::app_target<"brindlewave::silent_dictation">,
              "No sound from the microphone: exact zeros since the dictation began");
  r(silent);
}

}  // namespace

SilentMicStatsSnapshot silent_mic_stats() {
  return {g_stats.zero_samples.load(std::memory_order_acquire),
          g_stats.sample_rate.load(std::memory_order_acquire),
          g_stats.sound_seen.load(std::memory_order_acquire),
          g_stats.silence_reported.load(std::memory_order_acquire)};
}

void reset_silent_mic_stats() {
  g_stats.zero_samples.store(0, std::memory_order_release);
  g_stats.sample_rate.store(0, std::memory_order_release);
  g_stats.sound_seen.store(false, std::memory_order_release);
  g_stats.silence_reported.store(false, std::memory_order_release);
}

void set_silent_mic_reporter(SilentMicReporter reporter) {
  ReporterSlot& slot = reporter_slot();
  SilentMicReporter old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.reporter, std::move(reporter));
  }
  // `old` ends here, outside the lock: its captures may run code of their own.
}

void silent_mic_check(std::span<const float> samples, uint32_t device_rate) {
  if (g_stats.sound_seen.load(std::memory_order_acquire)) return;
  // -0.0 == 0.0, so negative zero counts as silence.
  bool any = std::any_of(samples.begin(), samples.end(), [](float v) { return v != 0.0f; });
  if (any) {
    g_stats.sound_seen.store(true, std::memory_order_release);
    if (g_stats.silence_reported.load(std::memory_order_acquire)) report(false);
  } else {
    uint64_t zeros =
        g_stats.zero_samples.fetch_add(samples.size(), std::memory_order_acq_rel) + samples.size();
    if (!g_stats.silence_reported.load(std::memory_order_acquire) &&
        static_cast<double>(zeros) >= 1.5 * static_cast<double>(device_rate)) {
      g_stats.silence_reported.store(true, std::memory_order_release);
      report(true);
    }
  }
  g_stats.sample_rate.store(device_rate, std::memory_order_release);
}

}  // namespace pravik::audio
