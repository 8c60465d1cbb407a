// The Secure Input stand-ins and the keyboard diagnostic.
#include "app/shortcuts/secure_input.h"

#include <thread>

#include "app/commands/page_events.h"
#include "app/shortcuts/hooks.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "keys/listener.h"

namespace pravik::shortcuts {
namespace {
constexpr std::string_view kTarget = log::app_target<"secure_input::imp">;
}

SecureInputState& secure_input_state() {
  static SecureInputState* s = new SecureInputState();
  return *s;
}

bool is_secure_event_input_enabled() {
  return false;
}

std::optional<std::pair<std::string, std::int32_t>> find_secure_input_holder() {
  return std::nullopt;
}

nlohmann::json secure_input_status() {
  return commands::event_payload(secure_input_record());
}

SecureInputStatus secure_input_record() {
  auto& s = secure_input_state();
  SecureInputStatus status;
  status.enabled = is_secure_event_input_enabled();
  status.sustained = s.sustained.load(std::memory_order_acquire);
  {
    std::lock_guard lock(s.fallback_mutex);
    status.covered_bindings = s.covered;
    status.degraded_bindings = s.degraded;
    status.uncovered_bindings = s.uncovered;
  }
  status.recorder_blocked = s.recorder_blocked.load(std::memory_order_acquire);
  return status;
}

void emit_secure_input_changed() {
  if (Status st = commands::emit<commands::ev::SecureInputChanged>(secure_input_record()); !st)
    log::error(kTarget, "Failed to emit secure-input-changed: {}", st.message());
}

void reconcile_secure_input_fallback() {
  auto& s = secure_input_state();
  {
    std::lock_guard r(s.reconcile_lock);
    // Never sustained here: nothing to shadow, and the lists stay empty.
    std::lock_guard lock(s.fallback_mutex);
    s.covered.clear();
    s.degraded.clear();
    s.uncovered.clear();
  }
  const ShortcutHooks hooks = shortcut_hooks();
  if (hooks.refresh_tray) hooks.refresh_tray();
  emit_secure_input_changed();
}

void resync_secure_input() {
  (void)try_detach_thread("the secure input check", reconcile_secure_input_fallback);
}

nlohmann::json to_json(const KeyboardDiagnosticReport& r) {
  nlohmann::ordered_json j;
  j["secure_input_enabled"] = r.secure_input_enabled;
  j["culprit_pid"] = r.culprit_pid ? nlohmann::ordered_json(*r.culprit_pid) : nlohmann::ordered_json();
  j["culprit_name"] = r.culprit_name ? nlohmann::ordered_json(*r.culprit_name) : nlohmann::ordered_json();
  j["key_down"] = r.key_down;
  j["key_up"] = r.key_up;
  j["flags_changed"] = r.flags_changed;
  j["mouse"] = r.mouse;
  j["duration_ms"] = r.duration_ms;
  return commands::page_json(j);
}

Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(std::optional<std::uint32_t> duration_secs) {
  const std::uint32_t secs = std::clamp<std::uint32_t>(duration_secs.value_or(10), 3, 30);
  auto listener = keys::KeyboardListener::create(nullptr, listener_options());
  if (!listener) return make_error("Failed to create keyboard listener: " + listener.message());
  KeyboardDiagnosticReport r;
  const bool on_at_start = is_secure_event_input_enabled();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(secs);
  while (std::chrono::steady_clock::now() < deadline) {
    keys::KeyEvent e;
    if ((*listener)->try_recv(e) != keys::KeyboardListener::Recv::item) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!e.key)
      ++r.flags_changed;
    else if (keys::is_mouse_key(*e.key))
      ++r.mouse;
    else if (e.is_key_down)
      ++r.key_down;
    else
      ++r.key_up;
  }
  r.secure_input_enabled = on_at_start || is_secure_event_input_enabled();
  log::info(kTarget, "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
            r.secure_input_enabled, r.key_down, r.key_up, r.flags_changed, r.mouse);
  r.duration_ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return r;
}

}  // namespace pravik::shortcuts
