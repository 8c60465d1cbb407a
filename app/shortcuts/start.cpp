// initialize_shortcuts and the page commands of the shortcut subsystem.
#include "app/shortcuts/start.h"

#include <atomic>
#include <future>
#include <thread>

#include "app/commands/registry.h"
#include "app/settings/commands.h"
#include "app/settings/settings.h"
#include "app/shortcuts/accelerators.h"
#include "app/shortcuts/capture_shortcuts.h"
#include "app/shortcuts/descriptions.h"
#include "app/shortcuts/dispatch.h"
#include "app/shortcuts/hooks.h"
#include "app/shortcuts/secure_input.h"
#include "app/shortcuts/shell_backend.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "base/log.h"

namespace pravik::shortcuts {
namespace {

std::atomic<bool> g_initialized{false};
std::mutex g_init_mutex;

}  // namespace

bool shortcuts_initialized() {
  return g_initialized.load();
}

void reset_shortcuts_initialized_for_tests() {
  g_initialized = false;
}

Status initialize_shortcuts() {
  constexpr std::string_view kCommands = log::app_target<"commands">;
  constexpr std::string_view kShortcut = log::app_target<"shortcut">;
  std::lock_guard lock(g_init_mutex);
  if (g_initialized.load()) {
    log::debug(kCommands, "Shortcuts already initialized");
    return {};
  }
  install_keyboard_backend_ops();
  const settings::AppSettings s = settings::load_settings();
  if (s.keyboard_implementation == settings::KeyboardImplementation::vakro_keys) {
    if (Status st = init_vakro_keys_shortcuts(); !st) {
      log::error(kShortcut, "Failed to initialize vakro-keys shortcuts: {}", st.message());
      log::warn(kShortcut,
                "Falling back to the desktop's global shortcuts, and keeping that choice in the settings.");
      auto r = settings::update_settings([](settings::AppSettings& a) {
        a.keyboard_implementation = settings::KeyboardImplementation::shell_shortcuts;
        return Status{};
      });
      if (!r)
        log::error(kShortcut, "Couldn't store the fallback to the desktop's global shortcuts: {}",
                   r.message());
      (void)init_shell_shortcuts();
    }
  } else {
    (void)init_shell_shortcuts();
  }
  const ShortcutHooks hooks = shortcut_hooks();
  if (hooks.start_text_reader_warmup)
    hooks.start_text_reader_warmup();
  else
    settings::capture_keys_live().store(true);
  g_initialized = true;
  reconcile_secure_input_fallback();
  log::info(kCommands, "Shortcuts initialized successfully");
  return {};
}

void register_shortcut_commands(commands::CommandRegistry& r) {
  describe_shortcut_types(r.types());
  r.bind("initialize_shortcuts", [] { return initialize_shortcuts(); });
  r.bind("start_vakro_keys_recording", [](const std::string& binding_id, commands::CallingWindow window) {
    return start_vakro_keys_recording(binding_id, window.label);
  });
  r.bind("stop_vakro_keys_recording", [] { return stop_vakro_keys_recording(); });
  r.bind("get_secure_input_status", [] { return secure_input_status(); });
  r.bind("run_keyboard_diagnostic", [](std::optional<std::uint32_t> secs) -> Result<nlohmann::json> {
    auto report = run_keyboard_diagnostic(secs);
    if (!report) return report.error();
    return to_json(*report);
  });
  r.bind("get_available_accelerators", [] { return get_available_accelerators(); });
  r.bind("capture_shortcuts", [] { return to_json(list_capture_shortcuts()); });
  r.bind("capture_shortcut_set",
         [](const std::string& id, const std::string& binding) -> Result<nlohmann::json> {
           auto rows = set_capture_shortcut(id, binding);
           if (!rows) return rows.error();
           return to_json(*rows);
         });
  r.bind("capture_shortcut_reset", [](const std::string& id) -> Result<nlohmann::json> {
    auto rows = reset_capture_shortcut(id);
    if (!rows) return rows.error();
    return to_json(*rows);
  });
}

}  // namespace pravik::shortcuts
