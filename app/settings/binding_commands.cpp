// The dictation-binding commands and the switch between the two keyboard backends. The backends
// themselves belong to the shortcut subsystem, reached through KeyboardBackendOps; this file holds
// the order of the steps and what is stored and answered.
#include <mutex>

#include "app/commands/event_records.h"
#include "app/settings/commands_internal.h"
#include "app/settings/defaults.h"
#include "app/settings/hooks.h"
#include "app/settings/json_form.h"
#include "app/settings/settings.h"
#include "base/log.h"

namespace pravik::settings {

using settings::AppSettings;
using settings::OrderedJson;

namespace {

constexpr std::string_view kTarget = log::app_target<"shortcut">;

std::mutex g_ops_mutex;
KeyboardBackendOps g_ops;

Status do_register(const KeyboardBackendOps& ops, KeyboardImplementation impl, const ShortcutBinding& b) {
  return ops.register_binding ? ops.register_binding(impl, b) : Status{};
}
Status do_unregister(const KeyboardBackendOps& ops, KeyboardImplementation impl, const ShortcutBinding& b) {
  return ops.unregister_binding ? ops.unregister_binding(impl, b) : Status{};
}
Status do_validate(const KeyboardBackendOps& ops, KeyboardImplementation impl, const std::string& keys) {
  return ops.validate ? ops.validate(impl, keys) : Status{};
}
std::vector<ShortcutBinding> extras(const KeyboardBackendOps& ops) {
  return ops.extra_bindings ? ops.extra_bindings() : std::vector<ShortcutBinding>{};
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

BindingResponse failed(std::string error) {
  return BindingResponse{false, std::nullopt, std::move(error)};
}

// The built-in path of a binding change: check, move the registration, store.
Result<BindingResponse> apply_binding_change(const KeyboardBackendOps& ops, const std::string& id,
                                             const std::string& keys) {
  if (blank(keys)) return make_error("Binding cannot be empty");
  if (ops.check_key_rules) {
    if (auto st = ops.check_key_rules(id, keys); !st.ok()) return st.error();
  }
  AppSettings s = settings::load_settings();
  ShortcutBinding binding;
  if (auto it = s.bindings.find(id); it != s.bindings.end()) {
    binding = it->second;
  } else {
    auto defaults = settings::get_default_settings().bindings;
    auto d = defaults.find(id);
    if (d == defaults.end()) {
      std::string msg = "Binding with id '" + id + "' not found in defaults";
      log::warn(kTarget, "change_binding error: {}", msg);
      return failed(msg);
    }
    log::warn(kTarget, "Binding '{}' not found in settings, creating from defaults", id);
    binding = d->second;
  }

  auto store_keys = [&]() -> Result<BindingResponse> {
    ShortcutBinding stored = binding;
    stored.current_binding = keys;
    auto r = settings::update_settings([&](AppSettings& fresh) {
      fresh.bindings[id] = stored;
      return Status{};
    });
    if (!r.ok()) return r.error();
    settings::notify_setting_changed("bindings", *r);
    if (ops.reconcile_secure_input_fallback) ops.reconcile_secure_input_fallback();
    return BindingResponse{true, stored, std::nullopt};
  };

  // The cancel shortcut is registered only while a recording runs.
  if (id == "cancel") return store_keys();

  const KeyboardImplementation impl = s.keyboard_implementation;
  if (auto st = do_unregister(ops, impl, binding); !st.ok())
    log::error(kTarget, "change_binding error: Failed to unregister shortcut: {}", st.message());
  auto restore = [&] {
    if (auto st = do_register(ops, impl, binding); !st.ok())
      log::error(kTarget, "Failed to restore previous binding '{}' ({}): {}", id, binding.current_binding,
                 st.message());
  };
  if (auto st = do_validate(ops, impl, keys); !st.ok()) {
    log::warn(kTarget, "change_binding validation error: {}", st.message());
    restore();
    return st.error();
  }
  ShortcutBinding next = binding;
  next.current_binding = keys;
  if (auto st = do_register(ops, impl, next); !st.ok()) {
    std::string msg = "Failed to register shortcut: " + st.message();
    log::error(kTarget, "change_binding error: {}", msg);
    restore();
    return failed(msg);
  }
  auto answer = store_keys();
  if (!answer.ok()) {
    // Nothing was stored: put the old keys back on the backend so what is live matches the settings.
    (void)do_unregister(ops, impl, next);
    restore();
  }
  return answer;
}

void register_capture_keys(const KeyboardBackendOps& ops, KeyboardImplementation impl) {
  for (const auto& b : extras(ops)) (void)do_register(ops, impl, b);
}

}  // namespace

namespace detail {

KeyboardBackendOps backend_ops() {
  std::lock_guard lock(g_ops_mutex);
  return g_ops;
}

void reconcile_secure_input_fallback() {
  auto ops = backend_ops();
  if (ops.reconcile_secure_input_fallback) ops.reconcile_secure_input_fallback();
}

}  // namespace detail

void set_keyboard_backend_ops(KeyboardBackendOps ops) {
  std::lock_guard lock(g_ops_mutex);
  g_ops = std::move(ops);
}

std::atomic<bool>& capture_keys_live() {
  static std::atomic<bool> live{false};
  return live;
}

Result<BindingResponse> change_binding(const std::string& id, const std::string& binding) {
  // One change at a time: two interleaved changes could leave keys registered that no binding holds.
  static std::mutex serial;
  std::lock_guard lock(serial);
  auto ops = detail::backend_ops();
  if (ops.apply_binding_change) return ops.apply_binding_change(id, binding);
  return apply_binding_change(ops, id, binding);
}

Result<BindingResponse> reset_binding(const std::string& id) {
  AppSettings s = settings::load_settings();
  auto it = s.bindings.find(id);
  if (it == s.bindings.end()) return failed("Binding with id '" + id + "' not found");
  return change_binding(id, it->second.default_binding);
}

Status suspend_all_bindings() {
  auto ops = detail::backend_ops();
  if (ops.suspend_all_shortcuts) {
    ops.suspend_all_shortcuts();
    return {};
  }
  capture_keys_live().store(false);
  for (const auto& b : extras(ops)) {
    const auto impl = settings::load_settings().keyboard_implementation;
    (void)do_unregister(ops, impl, b);
  }
  for (const auto& [id, b] : settings::load_settings().bindings) {
    if (id == "cancel") continue;
    const auto impl = settings::load_settings().keyboard_implementation;
    if (auto st = do_unregister(ops, impl, b); !st.ok())
      log::debug(kTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, st.message());
  }
  return {};
}

Status resume_all_bindings() {
  auto ops = detail::backend_ops();
  if (ops.resume_all_shortcuts) {
    ops.resume_all_shortcuts();
    return {};
  }
  if (ops.take_capture_keys) {
    ops.take_capture_keys();
  } else {
    capture_keys_live().store(true);
  }
  for (const auto& [id, b] : settings::load_settings().bindings) {
    if (id == "cancel") continue;
    const auto impl = settings::load_settings().keyboard_implementation;
    if (auto st = do_register(ops, impl, b); !st.ok())
      log::debug(kTarget, "resume_all_shortcuts: could not register '{}': {}", id, st.message());
  }
  return {};
}

std::string get_keyboard_implementation() {
  return std::string(settings::to_word(settings::load_settings().keyboard_implementation));
}

Result<ImplementationChangeResult> change_keyboard_implementation_setting(const std::string& implementation) {
  auto ops = detail::backend_ops();
  const KeyboardImplementation current = settings::load_settings().keyboard_implementation;
  KeyboardImplementation target = KeyboardImplementation::shell_shortcuts;
  if (auto v = settings::from_word<KeyboardImplementation>(implementation)) {
    target = *v;
  } else {
    log::warn(kTarget, "Invalid keyboard implementation '{}', defaulting to shell_shortcuts", implementation);
  }
  if (target == current) return ImplementationChangeResult{true, {}};

  log::info(kTarget, "Switching keyboard implementation from {} to {}", settings::to_text(current),
            settings::to_text(target));
  for (const auto& b : extras(ops)) (void)do_unregister(ops, current, b);
  for (const auto& [id, b] : settings::load_settings().bindings) {
    if (id == "cancel") continue;
    if (auto st = do_unregister(ops, current, b); !st.ok())
      log::warn(kTarget, "Failed to unregister shortcut '{}' during switch: {}", id, st.message());
  }

  auto set_impl = [](KeyboardImplementation impl) {
    return settings::update_settings([impl](AppSettings& s) {
      s.keyboard_implementation = impl;
      return Status{};
    });
  };
  if (auto r = set_impl(target); !r.ok()) return r.error();

  auto emit = [&](const std::vector<std::string>& reset) {
    settings::emit_event(commands::page_event<commands::ev::SettingsChanged>(
        commands::SettingsChanged{"keyboard_implementation", OrderedJson(implementation), reset}));
  };

  if (target == KeyboardImplementation::shell_shortcuts) {
    detail::reconcile_secure_input_fallback();
  } else if (!(ops.vakro_keys_started && ops.vakro_keys_started())) {
    Status started = ops.init_backend ? ops.init_backend(KeyboardImplementation::vakro_keys) : Status{};
    if (started.ok()) {
      detail::reconcile_secure_input_fallback();
      // The capture shortcuts were released above; bring them to the new backend as well.
      register_capture_keys(ops, target);
      emit({});
      log::info(kTarget, "Keyboard implementation switched to {}", settings::to_text(target));
      return ImplementationChangeResult{true, {}};
    }
    log::error(kTarget, "Failed to initialize VakroKeys: {}", started.message());
    if (auto r = set_impl(KeyboardImplementation::shell_shortcuts); !r.ok())
      log::error(kTarget, "Couldn't store the switch back to the shell shortcuts: {}", r.message());
    detail::reconcile_secure_input_fallback();
    if (ops.init_backend) {
      if (auto st = ops.init_backend(KeyboardImplementation::shell_shortcuts); !st.ok())
        log::error(kTarget, "Couldn't start the shell shortcuts: {}", st.message());
    }
    register_capture_keys(ops, KeyboardImplementation::shell_shortcuts);
    return make_error("Failed to initialize VakroKeys: " + started.message() +
                      ". Your shortcuts were reverted to the shell backend.");
  }

  std::vector<std::string> reset;
  std::vector<std::pair<std::string, ShortcutBinding>> reset_bindings;
  const auto defaults = settings::get_default_settings().bindings;
  const AppSettings loaded = settings::load_settings();
  for (const auto& [id, def] : defaults) {
    if (id == "cancel") continue;
    auto it = loaded.bindings.find(id);
    ShortcutBinding b = it != loaded.bindings.end() ? it->second : def;
    if (auto st = do_validate(ops, target, b.current_binding); !st.ok()) {
      log::info(kTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                b.current_binding, settings::to_text(target), st.message());
      b.current_binding = def.current_binding;
      reset.push_back(id);
      reset_bindings.emplace_back(id, b);
    }
    if (auto st = do_register(ops, target, b); !st.ok())
      log::error(kTarget, "Failed to register shortcut '{}' for {}: {}", id, settings::to_text(target),
                 st.message());
  }
  if (!reset.empty()) {
    // Registration ran outside the settings lock (a backend may read the settings from its own
    // thread); the reset keys are applied to a fresh copy now.
    auto r = settings::update_settings([&](AppSettings& s) {
      for (const auto& [id, b] : reset_bindings) s.bindings[id] = b;
      s.keyboard_implementation = target;
      return Status{};
    });
    if (!r.ok()) return r.error();
    settings::notify_setting_changed("bindings", *r);
  }
  register_capture_keys(ops, target);
  detail::reconcile_secure_input_fallback();
  emit(reset);
  log::info(kTarget, "Keyboard implementation switched to {}", settings::to_text(target));
  return ImplementationChangeResult{true, reset};
}

void to_json(nlohmann::json& j, const BindingResponse& r) {
  j = nlohmann::json::object();
  j["success"] = r.success;
  j["binding"] = r.binding ? settings::to_stored(*r.binding) : nlohmann::json();
  j["error"] = r.error ? nlohmann::json(*r.error) : nlohmann::json();
}

void to_json(nlohmann::json& j, const ImplementationChangeResult& r) {
  j = nlohmann::json::object();
  j["success"] = r.success;
  j["reset_bindings"] = r.reset_bindings;
}

}  // namespace pravik::settings
