// What the shortcut subsystem needs of its neighbours, as slots they fill when they start (the
// coordinator and the action table by the dictation pipeline, the flags by audio and screen
// recording, the capture keys by the capture and clipboard features). An empty slot counts as
// "not there": no coordinator, nothing recording, no extra bindings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings/app_settings.h"

namespace pravik::shortcuts {

using settings::ShortcutActivation;
using settings::ShortcutBinding;

struct ShortcutHooks {
  // The coordinator's Input message (it only queues it and never waits). Empty: no coordinator.
  std::function<void(const std::string& binding_id, const std::string& hotkey_string, bool is_pressed,
                     ShortcutActivation activation, std::chrono::nanoseconds hold_threshold,
                     bool skip_debounce)>
      send_input;
  // The recording manager's is-recording flag, and the screen recording's hold on the cancel key.
  std::function<bool()> is_recording;
  std::function<bool()> cancel_held_by_screen_recording;
  // The set-up flow's practice step (0: none open), whether the set-up page is open and shown
  // (answers within one second) and the practice signal to the main window.
  std::function<std::uint32_t()> practice_step;
  std::function<bool()> practice_page_shown;
  std::function<void(bool pressed)> emit_onboarding_shortcut_pressed;
  // The extra bindings of the clipboard and capture features (id, binding), in list order.
  std::function<std::vector<std::pair<std::string, ShortcutBinding>>()> extra_bindings;
  // Turns the capture keys on again (sets app_shortcuts_live); and the capture keys in force now.
  std::function<void()> start_text_reader_warmup;
  std::function<void()> refresh_tray;
  // Whether the keys of some shortcut are down, told on every change from the backend's thread: a
  // paste sends no key inside a shortcut's grab.
  std::function<void(bool down)> shortcut_keys_down;
};

void set_shortcut_hooks(ShortcutHooks hooks);
// Changes some slots and keeps the others.
void update_shortcut_hooks(const std::function<void(ShortcutHooks&)>& change);
ShortcutHooks shortcut_hooks();

// One entry of the action table: what a binding's press and release do when the binding is not a
// transcribe binding ("cancel" acts on a press only, while something records).
struct BindingAction {
  std::function<void(const std::string& binding_id, const std::string& shortcut_text)> start;
  std::function<void(const std::string& binding_id, const std::string& shortcut_text)> stop;
};
void set_binding_action(const std::string& binding_id, BindingAction action);
void clear_binding_actions();

}  // namespace pravik::shortcuts
