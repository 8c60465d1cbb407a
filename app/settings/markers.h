// Start-up adjustments of the stored settings: the one-time defaults markers (each changes one
// setting once per installation) and the refresh of the built-in clean-up prompt text.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/settings/app_settings.h"

namespace pravik::settings {

struct DefaultsMarker {
  const char* file;
  std::function<void(AppSettings&)> change;
};

// The markers, in the order they are applied.
const std::vector<DefaultsMarker>& defaults_markers();

// For each missing marker in folder: creates the marker, then applies its change. A marker that
// cannot be created is logged and its change skipped, so it never resets a choice at every launch.
void apply_defaults_markers_in(const std::filesystem::path& folder);

// Keeps the stored default clean-up prompt in step with the built-in text (prepare_cleanup_prompt).
void refresh_default_prompt();

// Step 1 of core initialisation: the markers in the application data folder, then the prompt refresh.
void apply_one_time_defaults();

}  // namespace pravik::settings
