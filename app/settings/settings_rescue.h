// Keeps a copy of the last good state of the JSON store files, and at launch puts it back over a
// store found damaged. The damaged file is set aside under a new name (never over an earlier one),
// and the pages are told once what happened to the settings.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/settings/settings.h"

namespace pravik::settings {

// The names of the kept copy, its half-written stage and a set-aside damaged file, after the store's
// own name: the next launch finds the kept copy by it, and the notice names the set-aside file.
inline constexpr const char* kLastGoodSuffix = ".last-good";
inline constexpr const char* kNewSuffix = ".new";
inline constexpr const char* kUnreadableInfix = ".unreadable-";

// The stores the launch pass guards, in the order it visits them (the settings store first: only its
// rescue is told to the pages). The shortcut and video stores keep these names in the data folder.
inline constexpr const char* kGuardedStores[] = {kStoreFileName, "shortcuts.json", "brindlewave-video.json"};

// "A damaged settings file was found at launch."
struct Rescue {
  bool restored = false;  // the kept copy was put back; false: the settings started afresh
  std::string kept;       // the name the damaged file was set aside under, in the data folder
};

// True when the file is a regular file that reads whole and holds exactly one JSON value, an object,
// nested no deeper than kMaxJsonDepth.
bool holds_json_object(const std::filesystem::path& path);

// Refreshes folder/name + ".last-good" from folder/name when that holds a JSON object.
bool keep_good_copy(const std::filesystem::path& folder, const std::string& name);

// The launch pass over the guarded stores in the application data folder. It sets damaged ones aside
// and keeps copies of the other sound stores; the settings store's copy waits for keep_settings_copy.
void rescue_damaged_stores();
// The same pass over a given folder; for tests and for callers that resolved the folder already.
void rescue_damaged_stores_in(const std::filesystem::path& folder);
// Refreshes the settings store's kept copy; start-up calls it once the settings have loaded.
void keep_settings_copy();

// Takes the settings notice (at most one caller gets it).
std::optional<Rescue> take_settings_rescue_notice();

// The page command: null, or {"restored": ..., "kept": ...}; empties the notice.
nlohmann::ordered_json settings_rescue_take_notice();

}  // namespace pravik::settings
