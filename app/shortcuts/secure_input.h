// Secure Input has no Linux counterpart: no program can blind the key listener the way a password
// field does on other systems, so the monitor always reports "not held", the fallback never arms
// and the diagnostic reports the events it counted. The state and the page record stay, so the
// pages and the tray read the same answers everywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/event_records.h"
#include "base/result.h"

namespace pravik::shortcuts {

struct SecureInputState {
  std::atomic<bool> enabled{false};
  std::atomic<bool> sustained{false};
  std::atomic<bool> recorder_blocked{false};
  std::atomic<bool> cancel_active{false};
  std::mutex fallback_mutex;
  std::vector<std::string> covered, degraded, uncovered;
  std::mutex reconcile_lock;
};
SecureInputState& secure_input_state();

bool is_secure_event_input_enabled();                                            // always false here
std::optional<std::pair<std::string, std::int32_t>> find_secure_input_holder();  // none here

// What the pages are told of Secure Input: the get_secure_input_status answer and the
// "secure-input-changed" event.
struct SecureInputStatus {
  static constexpr const char* kName = "SecureInputStatus";
  static constexpr const char* kDoc = "";
  bool enabled = false;
  bool sustained = false;
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  bool fallback_active = false;
  std::vector<std::string> covered_bindings, degraded_bindings, uncovered_bindings;
  bool recorder_blocked = false;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("enabled", r.enabled, "Secure input is currently enabled (live check)");
    io.req("sustained", r.sustained,
           "Enabled continuously long enough to be considered stuck (not just a\npassword field gaining "
           "momentary focus)");
    io.req("culprit_pid", r.culprit_pid);
    io.req("culprit_name", r.culprit_name);
    io.req("fallback_active", r.fallback_active, "Carbon fallback registrations are currently active");
    io.req("covered_bindings", r.covered_bindings, "Binding ids shadow-registered with identical semantics");
    io.req("degraded_bindings", r.degraded_bindings,
           "Side-specific binding ids widened to match either side while shadowed");
    io.req("uncovered_bindings", r.uncovered_bindings,
           "Binding ids that cannot fire at all (e.g. fn+key, registration failure)");
    io.req(
        "recorder_blocked", r.recorder_blocked,
        "The user tried to record a shortcut while secure input was active.\nTreated as user impact even "
        "when every binding is covered, so the\nwarning banner appears and explains why recording refused.");
  }
};
nlohmann::json secure_input_status();
SecureInputStatus secure_input_record();
void emit_secure_input_changed();
void reconcile_secure_input_fallback();
void resync_secure_input();

struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  std::uint32_t key_down = 0, key_up = 0, flags_changed = 0, mouse = 0, duration_ms = 0;
};
nlohmann::json to_json(const KeyboardDiagnosticReport& r);
// Listens for durationSecs (clamped to 3..30, default 10) and counts what arrives; only counts.
Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(std::optional<std::uint32_t> duration_secs);

}  // namespace pravik::shortcuts
