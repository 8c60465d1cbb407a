// Holding the bounded settings to their ranges (see bounds.h).
#include "app/settings/bounds.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace pravik::settings {
namespace {

template <class T>
void hold(T& value, T low, T high, T fallback, std::string_view name,
          std::vector<std::string_view>& changed) {
  T held = value;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(held)) held = fallback;
  }
  held = std::clamp(held, low, high);
  if (held == value) return;
  value = held;
  changed.push_back(name);
}

}  // namespace

std::vector<std::string_view> hold_to_bounds(AppSettings& s) {
  const AppSettings defaults;
  std::vector<std::string_view> changed;
  hold<uint64_t>(s.hold_threshold_ms, 0, kMaxHoldThresholdMs, defaults.hold_threshold_ms, "hold_threshold_ms",
                 changed);
  hold(s.audio_feedback_volume, kMinFeedbackVolume, kMaxFeedbackVolume, defaults.audio_feedback_volume,
       "audio_feedback_volume", changed);
  hold(s.word_correction_threshold, kMinWordCorrectionThreshold, kMaxWordCorrectionThreshold,
       defaults.word_correction_threshold, "word_correction_threshold", changed);
  hold<uint64_t>(s.paste_delay_ms, 0, kMaxPasteDelayMs, defaults.paste_delay_ms, "paste_delay_ms", changed);
  hold<uint64_t>(s.paste_delay_after_ms, 0, kMaxPasteDelayMs, defaults.paste_delay_after_ms,
                 "paste_delay_after_ms", changed);
  hold<uint64_t>(s.extra_recording_buffer_ms, 0, kMaxExtraRecordingBufferMs,
                 defaults.extra_recording_buffer_ms, "extra_recording_buffer_ms", changed);
  return changed;
}

}  // namespace pravik::settings
