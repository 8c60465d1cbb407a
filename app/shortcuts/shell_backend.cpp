// The shell backend's check, registration, unregistration, start and per-binding callback.
#include "app/shortcuts/shell_backend.h"

#include "app/settings/defaults.h"
#include "app/settings/settings.h"
#include "app/shortcuts/handler.h"
#include "base/log.h"
#include "shell/services/global_shortcuts/global_shortcuts.h"

namespace pravik::shortcuts {
namespace {

namespace gs = shell::global_shortcuts;
constexpr std::string_view kTarget = log::app_target<"shortcut::shell_shortcuts">;

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Status validate_shell_shortcut(const std::string& text) {
  if (lower_trimmed(text).empty()) return make_error("Shortcut cannot be empty");
  static constexpr std::string_view kModifiers[] = {
      "alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command", "windows"};
  bool all_modifiers = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string::npos) plus = text.size();
    const std::string part = lower_trimmed(std::string_view(text).substr(start, plus - start));
    start = plus + 1;
    if (part == "fn" || part == "function")
      return make_error("The Fn key is not supported by the desktop's global shortcuts");
    if (std::find(std::begin(kModifiers), std::end(kModifiers), part) == std::end(kModifiers))
      all_modifiers = false;
  }
  if (all_modifiers)
    return make_error(
        "Shortcuts of the desktop's global shortcuts must include a main key (letter, number, F-key, etc.) "
        "in "
        "addition to modifiers");
  return {};
}

Status register_shell_shortcut(const settings::ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  if (Status st = validate_shell_shortcut(text); !st) {
    log::warn(kTarget, "The desktop's global shortcuts refuse '{}' for binding {}: {}", text, binding.id,
              st.message());
    return st;
  }
  auto acc = gs::parse_accelerator(text);
  if (!acc) {
    std::string msg = "Failed to parse shortcut '" + text + "': " + acc.message();
    log::error(kTarget, "{}", msg);
    return make_error(msg);
  }
  if (gs::is_registered(*acc)) {
    std::string msg = "Shortcut '" + text + "' is already in use";
    log::warn(kTarget, "{}", msg);
    return make_error(msg);
  }
  const std::string id = binding.id;
  const gs::Accelerator own = *acc;
  Status st = gs::register_shortcut(*acc, [id, own](const gs::Accelerator& fired, gs::ShortcutState state) {
    if (!(fired == own)) return;
    const std::string shown = gs::format_accelerator(fired);
    const bool pressed = state == gs::ShortcutState::Pressed;
    log::debug(kTarget, "Global shortcut {} ({}) {}", id, shown, pressed ? "pressed" : "released");
    handle_shortcut_event(id, shown, pressed);
  });
  if (!st) {
    std::string msg = "Couldn't register shortcut '" + text + "': " + st.message();
    log::error(kTarget, "{}", msg);
    return make_error(msg);
  }
  return {};
}

Status unregister_shell_shortcut(const settings::ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  auto acc = gs::parse_accelerator(text);
  if (!acc) {
    std::string msg = "Failed to parse shortcut '" + text + "' for unregistration: " + acc.message();
    log::error(kTarget, "{}", msg);
    return make_error(msg);
  }
  if (Status st = gs::unregister_shortcut(*acc); !st) {
    std::string msg = "Failed to unregister shortcut '" + text + "': " + st.message();
    log::error(kTarget, "{}", msg);
    return make_error(msg);
  }
  return {};
}

Status init_shell_shortcuts() {
  if (Status why = gs::availability(); !why) {
    log::error(kTarget, "{}", why.message());
    return why;
  }
  const settings::AppSettings s = settings::load_settings();
  for (const auto& [id, def] : settings::default_bindings()) {
    if (id == kCancelId) continue;
    if (id == kPostProcessId && !s.post_process_enabled) continue;
    auto it = s.bindings.find(id);
    const settings::ShortcutBinding b = it != s.bindings.end() ? it->second : def;
    if (Status st = register_shell_shortcut(b); !st)
      log::error(kTarget, "Failed to register shortcut {} during init: {}", id, st.message());
  }
  return {};
}

}  // namespace pravik::shortcuts
