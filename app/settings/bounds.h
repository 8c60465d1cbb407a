// The ranges of the bounded settings, kept once: the setting commands refuse or clamp what the pages
// send to them, and the loader holds values read from the settings file to the same ranges, so a
// value edited into the file behaves as one the page could have set.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/settings/app_settings.h"

namespace pravik::settings {

// Upper bounds of the millisecond settings, so nothing can stall the paste or the recorder.
inline constexpr uint64_t kMaxHoldThresholdMs = 5000;
inline constexpr uint64_t kMaxPasteDelayMs = 5000;
inline constexpr uint64_t kMaxExtraRecordingBufferMs = 10000;
// A feedback gain above 1 clips and a negative one inverts the sound.
inline constexpr float kMinFeedbackVolume = 0.0f;
inline constexpr float kMaxFeedbackVolume = 1.0f;
inline constexpr double kMinWordCorrectionThreshold = 0.0;
inline constexpr double kMaxWordCorrectionThreshold = 1.0;

// Holds every bounded field of `settings` to its range (a value that is not a finite number takes
// the field's default) and names the fields it changed, in record order.
std::vector<std::string_view> hold_to_bounds(AppSettings& settings);

}  // namespace pravik::settings
