// The shortcut handler and the binding registry.
#include "app/shortcuts/handler.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "app/settings/settings.h"
#include "app/shortcuts/canonical.h"
#include "app/shortcuts/hooks.h"
#include "base/log.h"

namespace pravik::shortcuts {
namespace {

constexpr std::string_view kTarget = log::app_target<"shortcut::handler">;

std::mutex g_hooks_mutex;
ShortcutHooks g_hooks;
std::mutex g_actions_mutex;
std::map<std::string, BindingAction> g_actions;
std::atomic<bool> g_onboarding_press_sent{false};
std::mutex g_down_mutex;
std::set<std::string> g_down;  // the bindings whose keys are down

// Keeps the record of the bindings held down and tells the paste when it changes.
void note_keys(const ShortcutHooks& hooks, const std::string& binding_id, bool pressed) {
  bool any = false, changed = false;
  {
    std::lock_guard lock(g_down_mutex);
    changed = pressed ? g_down.insert(binding_id).second : g_down.erase(binding_id) > 0;
    any = !g_down.empty();
  }
  if (changed && hooks.shortcut_keys_down) hooks.shortcut_keys_down(any);
}

// Each part's name before its side; true when every one is a modifier (fn included).
bool modifier_only(const std::string& canonical, bool* has_alt) {
  if (canonical.empty()) return false;
  bool all = true;
  std::size_t start = 0;
  while (start <= canonical.size()) {
    std::size_t plus = canonical.find('+', start);
    if (plus == std::string::npos) plus = canonical.size();
    std::string part = canonical.substr(start, plus - start);
    start = plus + 1;
    std::string base = part.substr(0, part.find('_'));
    if (base != "fn" && base != "shift" && base != "alt" && base != "control" && base != "super") all = false;
    if (has_alt && base == "alt") *has_alt = true;
  }
  return all;
}

}  // namespace

void set_shortcut_hooks(ShortcutHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

void update_shortcut_hooks(const std::function<void(ShortcutHooks&)>& change) {
  std::lock_guard lock(g_hooks_mutex);
  change(g_hooks);
}

ShortcutHooks shortcut_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

void set_binding_action(const std::string& binding_id, BindingAction action) {
  std::lock_guard lock(g_actions_mutex);
  g_actions[binding_id] = std::move(action);
}

void clear_binding_actions() {
  std::lock_guard lock(g_actions_mutex);
  g_actions.clear();
}

void handle_shortcut_event(const std::string& binding_id, const std::string& shortcut_text, bool pressed) {
  const ShortcutHooks hooks = shortcut_hooks();
  note_keys(hooks, binding_id, pressed);
  if (binding_id == kTranscribeId) {
    if (pressed) {
      const std::uint32_t step = hooks.practice_step ? hooks.practice_step() : 0;
      if (step != 0 && hooks.practice_page_shown && hooks.practice_page_shown()) {
        g_onboarding_press_sent.store(true, std::memory_order_release);
        if (hooks.emit_onboarding_shortcut_pressed) hooks.emit_onboarding_shortcut_pressed(true);
      }
    } else if (g_onboarding_press_sent.exchange(false, std::memory_order_acq_rel)) {
      if (hooks.emit_onboarding_shortcut_pressed) hooks.emit_onboarding_shortcut_pressed(false);
    }
  }
  const settings::AppSettings s = settings::load_settings();
  if (binding_id == kTranscribeId || binding_id == kPostProcessId) {
    if (!hooks.send_input) {
      log::warn(kTarget, "TranscriptionCoordinator is not initialized");
      return;
    }
    hooks.send_input(binding_id, shortcut_text, pressed, s.shortcut_activation,
                     std::chrono::milliseconds(s.hold_threshold_ms), false);
    return;
  }
  BindingAction action;
  {
    std::lock_guard lock(g_actions_mutex);
    auto it = g_actions.find(binding_id);
    if (it == g_actions.end()) {
      log::warn(kTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
                binding_id, shortcut_text, pressed ? "true" : "false");
      return;
    }
    action = it->second;
  }
  if (binding_id == kCancelId) {
    const bool recording = hooks.is_recording && hooks.is_recording();
    const bool held = hooks.cancel_held_by_screen_recording && hooks.cancel_held_by_screen_recording();
    if (pressed && (recording || held) && action.start) action.start(binding_id, shortcut_text);
    return;
  }
  if (pressed) {
    if (action.start) action.start(binding_id, shortcut_text);
  } else if (action.stop) {
    action.stop(binding_id, shortcut_text);
  }
}

std::map<std::string, settings::ShortcutBinding> get_bindings() {
  return settings::load_settings().bindings;
}

bool option_hold_is_free(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    bool has_alt = false;
    if (modifier_only(normalize_shortcut(t), &has_alt) && has_alt) return false;
  }
  return true;
}

bool has_modifier_only_shortcut(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (modifier_only(normalize_shortcut(t), nullptr)) return true;
  return false;
}

}  // namespace pravik::shortcuts
