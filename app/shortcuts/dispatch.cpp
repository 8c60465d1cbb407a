// Backend dispatch and the bulk operations.
#include "app/shortcuts/dispatch.h"

#include "app/settings/commands.h"
#include "app/settings/defaults.h"
#include "app/settings/settings.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/hooks.h"
#include "app/shortcuts/rules.h"
#include "app/shortcuts/secure_input.h"
#include "app/shortcuts/shell_backend.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "base/log.h"
#include "shell/services/global_shortcuts/global_shortcuts.h"

namespace pravik::shortcuts {
namespace {

using settings::KeyboardImplementation;
constexpr std::string_view kTarget = log::app_target<"shortcut">;

KeyboardImplementation active() {
  return settings::load_settings().keyboard_implementation;
}

Status register_on(KeyboardImplementation impl, const settings::ShortcutBinding& b) {
  return impl == KeyboardImplementation::vakro_keys ? register_vakro_keys_binding(b)
                                                    : register_shell_shortcut(b);
}
Status unregister_on(KeyboardImplementation impl, const settings::ShortcutBinding& b) {
  return impl == KeyboardImplementation::vakro_keys ? unregister_vakro_keys_binding(b)
                                                    : unregister_shell_shortcut(b);
}

}  // namespace

Status register_binding(const settings::ShortcutBinding& binding) {
  return register_on(active(), binding);
}

Status unregister_binding(const settings::ShortcutBinding& binding) {
  return unregister_on(active(), binding);
}

Status validate_for_backend(KeyboardImplementation impl, const std::string& keys) {
  return impl == KeyboardImplementation::vakro_keys ? validate_vakro_keys_shortcut(keys)
                                                    : validate_shell_shortcut(keys);
}

Status validate_for_active_backend(const std::string& keys) {
  return validate_for_backend(active(), keys);
}

void suspend_all_shortcuts() {
  settings::capture_keys_live().store(false);
  const ShortcutHooks hooks = shortcut_hooks();
  if (hooks.extra_bindings)
    for (const auto& [id, b] : hooks.extra_bindings()) (void)unregister_binding(b);
  for (const auto& [id, b] : get_bindings()) {
    if (id == kCancelId) continue;
    if (Status st = unregister_binding(b); !st)
      log::debug(kTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, st.message());
  }
}

void resume_all_shortcuts() {
  const ShortcutHooks hooks = shortcut_hooks();
  if (hooks.start_text_reader_warmup)
    hooks.start_text_reader_warmup();
  else
    settings::capture_keys_live().store(true);
  const settings::AppSettings s = settings::load_settings();
  for (const auto& [id, b] : s.bindings) {
    if (id == kCancelId) continue;
    if (id == kPostProcessId && !s.post_process_enabled) continue;
    if (Status st = register_binding(b); !st)
      log::debug(kTarget, "resume_all_shortcuts: could not register '{}': {}", id, st.message());
  }
}

bool keys_heard_here() {
  if (settings::load_settings().keyboard_implementation == KeyboardImplementation::vakro_keys)
    return vakro_keys_state() != nullptr;
  return static_cast<bool>(shell::global_shortcuts::availability());
}

std::string key_reach(const std::string& binding_id, const std::string& keys) {
  namespace gs = shell::global_shortcuts;
  if (!keys_heard_here()) return "unavailable";
  if (settings::load_settings().keyboard_implementation == KeyboardImplementation::vakro_keys)
    return vakro_keys_listens_for(binding_id) ? "listening" : "refused";
  auto acc = gs::parse_accelerator(keys);
  return acc && gs::is_registered(*acc) ? "listening" : "refused";
}

std::string dictation_key_reach() {
  const settings::AppSettings s = settings::load_settings();
  auto it = s.bindings.find("transcribe");
  std::string keys;
  if (it != s.bindings.end())
    keys = it->second.current_binding;
  else if (const settings::BindingMap defaults = settings::default_bindings();
           defaults.contains("transcribe"))
    keys = defaults.at("transcribe").current_binding;
  return key_reach("transcribe", keys);
}

void install_keyboard_backend_ops() {
  settings::KeyboardBackendOps ops;
  ops.register_binding = register_on;
  ops.unregister_binding = unregister_on;
  ops.validate = validate_for_backend;
  ops.init_backend = [](KeyboardImplementation impl) -> Status {
    return impl == KeyboardImplementation::vakro_keys ? init_vakro_keys_shortcuts() : init_shell_shortcuts();
  };
  ops.vakro_keys_started = [] { return vakro_keys_state() != nullptr; };
  ops.extra_bindings = [] {
    std::vector<settings::ShortcutBinding> out;
    const ShortcutHooks hooks = shortcut_hooks();
    if (hooks.extra_bindings)
      for (auto& [id, b] : hooks.extra_bindings()) out.push_back(b);
    return out;
  };
  ops.take_capture_keys = [] {
    const ShortcutHooks hooks = shortcut_hooks();
    if (hooks.start_text_reader_warmup)
      hooks.start_text_reader_warmup();
    else
      settings::capture_keys_live().store(true);
  };
  ops.reconcile_secure_input_fallback = reconcile_secure_input_fallback;
  ops.check_key_rules = check_binding_rules;
  ops.suspend_all_shortcuts = suspend_all_shortcuts;
  ops.resume_all_shortcuts = resume_all_shortcuts;
  settings::set_keyboard_backend_ops(std::move(ops));
}

}  // namespace pravik::shortcuts
