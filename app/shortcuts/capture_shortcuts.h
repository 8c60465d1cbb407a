// The capture shortcuts' choices: the store file "shortcuts.json" in the data folder, the start-up
// rule that switches off a capture shortcut whose default keys another shortcut already uses, and
// the changes from the Shortcuts page with their checks. Registering the capture keys is the
// capture, clipboard and marker features' work; they learn of a change through set_captures_on and
// the "capture-shortcuts-changed" event.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands/event_records.h"
#include "base/result.h"

namespace pravik::shortcuts {

struct ShortcutChoice {
  static constexpr const char* kName = "ShortcutChoice";
  static constexpr const char* kDoc = "One row of Settings \u2192 Shortcuts, as the page is told it.";
  std::string id;
  std::string default_binding;
  std::string current_binding;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("id", r.id);
    io.req("default_binding", r.default_binding);
    io.req("current_binding", r.current_binding);
  }
};
nlohmann::json to_json(const std::vector<ShortcutChoice>& rows);

// Reads the file in `folder` (nothing: no data folder, choices are not kept) and applies the
// start-up rule.
void load_capture_shortcuts(const std::optional<std::filesystem::path>& folder);
std::vector<ShortcutChoice> list_capture_shortcuts();
Result<std::vector<ShortcutChoice>> set_capture_shortcut(const std::string& id, const std::string& new_keys);
Result<std::vector<ShortcutChoice>> reset_capture_shortcut(const std::string& id);

// What the capture features do after a change: take the given bindings (while the capture keys are
// live) and re-apply the marker keys.
struct CaptureFeatureHooks {
  std::function<void()> set_captures_on;
  std::function<void()> apply_marker_keys;
};
void set_capture_feature_hooks(CaptureFeatureHooks hooks);

}  // namespace pravik::shortcuts
