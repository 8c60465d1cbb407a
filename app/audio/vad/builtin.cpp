// The built-in detector's features and network. The weights were set by hand against recorded
// speech, digital silence and broadband noise; they favour keeping speech (the recorder's smoothing
// adds lead-in and hang-over around whatever this accepts).
#include "app/audio/vad/builtin.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace pravik::audio::vad {

namespace {
float sigmoid(float z) {
  return 1.0f / (1.0f + std::exp(-z));
}
}  // namespace

BuiltinVad::BuiltinVad()
    : scratch_(kFrame), fft_in_(kFrame), fft_out_(2 * (kFrame / 2 + 1)), window_(kFrame) {
  fft_ = kiss_fftr_alloc(static_cast<int>(kFrame), 0, nullptr, nullptr);
  for (size_t i = 0; i < kFrame; ++i)
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kFrame));
}

BuiltinVad::~BuiltinVad() {
  kiss_fftr_free(fft_);
}

void BuiltinVad::reset() {
  noise_floor_db_ = -70.0f;
  prev_score_ = 0.0f;
  frames_seen_ = 0;
}

float BuiltinVad::score_checked(std::span<const float> frame) {
  // Level.
  double energy = 0;
  size_t crossings = 0;
  for (size_t i = 0; i < kFrame; ++i) {
    energy += static_cast<double>(frame[i]) * frame[i];
    if (i && ((frame[i] >= 0) != (frame[i - 1] >= 0))) ++crossings;
  }
  const float rms_db = energy > 1e-12 ? static_cast<float>(10.0 * std::log10(energy / kFrame)) : -120.0f;

  // Spectrum: speech-band share (250-4000 Hz) and flatness.
  for (size_t i = 0; i < kFrame; ++i) fft_in_[i] = frame[i] * window_[i];
  kiss_fftr(static_cast<kiss_fftr_cfg>(fft_), fft_in_.data(),
            reinterpret_cast<kiss_fft_cpx*>(fft_out_.data()));
  const size_t bins = kFrame / 2 + 1;
  double total = 1e-12, band = 0, log_sum = 0, lin_sum = 0;
  for (size_t k = 1; k < bins; ++k) {
    double p = static_cast<double>(fft_out_[2 * k]) * fft_out_[2 * k] +
               static_cast<double>(fft_out_[2 * k + 1]) * fft_out_[2 * k + 1] + 1e-12;
    total += p;
    double hz = static_cast<double>(k) * 16000.0 / kFrame;
    if (hz >= 250.0 && hz <= 4000.0) band += p;
    log_sum += std::log(p);
    lin_sum += p;
  }
  const double n = static_cast<double>(bins - 1);
  const float flatness = static_cast<float>(std::exp(log_sum / n) / (lin_sum / n));
  const float band_share = static_cast<float>(band / total);
  const float zcr = static_cast<float>(crossings) / kFrame;

  // Noise floor: follows quiet frames down at once, creeps up during sound (fast at first, so a
  // noisy room is learnt within half a second).
  const float rise = frames_seen_ < 30 ? 0.6f : 0.08f;
  if (rms_db < noise_floor_db_) {
    noise_floor_db_ = rms_db;
  } else {
    noise_floor_db_ = std::min(rms_db, noise_floor_db_ + rise);
  }
  noise_floor_db_ = std::max(noise_floor_db_, -90.0f);
  ++frames_seen_;
  const float snr = rms_db - noise_floor_db_;

  // A two-layer network over the features.
  const float h1 = std::max(0.0f, 0.25f * (snr - 6.0f));         // louder than the room
  const float h2 = std::max(0.0f, 4.0f * (band_share - 0.55f));  // energy where voices are
  const float h3 = std::max(0.0f, 3.0f * (0.45f - flatness));    // tonal, not hiss
  const float h4 = std::max(0.0f, 8.0f * (zcr - 0.35f));         // hiss-like crossings
  const float gate = rms_db < -60.0f ? -8.0f : 0.0f;             // too quiet to be speech
  const float raw = sigmoid(-2.5f + 1.6f * h1 + 1.2f * h2 + 1.5f * h3 - 1.5f * h4 + gate);
  const float s = 0.7f * raw + 0.3f * prev_score_;
  prev_score_ = s;
  return std::clamp(s, 0.0f, 1.0f);
}

Result<float> BuiltinVad::score(std::span<const float> frame) {
  if (frame.size() != kFrame) return make_error("expected 256 samples, got " + std::to_string(frame.size()));
  bool clamp_needed = false;
  for (float v : frame) {
    if (!std::isfinite(v)) return make_error("Built-in VAD input contained a non-finite sample");
    if (v < -1.0f || v > 1.0f) clamp_needed = true;
  }
  if (clamp_needed) {
    for (size_t i = 0; i < kFrame; ++i) scratch_[i] = std::clamp(frame[i], -1.0f, 1.0f);
    return score_checked(scratch_);
  }
  return score_checked(frame);
}

Result<bool> BuiltinVad::is_voice(std::span<const float> frame) {
  auto s = score(frame);
  if (!s) return s.error();
  return *s >= kThreshold;
}

Result<VadFrame> BuiltinVad::push_frame(std::span<const float> frame) {
  auto v = is_voice(frame);
  if (!v) return v.error();
  return *v ? VadFrame::keep(frame) : VadFrame::noise();
}

}  // namespace pravik::audio::vad
