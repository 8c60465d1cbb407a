// The login item over the shell's autostart service. The entry runs `env` with the launch marker and
// then this program, each argument quoted by the Desktop Entry rules: no shell line is ever built.
#include "app/startup/login_item.h"

#include "app/settings/hooks.h"
#include "app/startup/setup_hook.h"
#include "base/log.h"
#include "shell/services/autostart/autostart.h"

namespace pravik::startup {
namespace {
constexpr std::string_view kTarget = log::app_target<"autostart">;
}

void set_autostart(bool enabled, std::filesystem::path exe) {
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      log::warn(kTarget,
                "Failed to apply autostart setting (enabled={}): the program's own path is not known",
                enabled);
      return;
    }
  }
  const bool was = shell::autostart::is_enabled();
  Status s;
  if (enabled) {
    // Rewritten at every start, so that a moved program is still the one started at login.
    s = shell::autostart::enable(
        "/usr/bin/env", {std::string(kLaunchedByVariable) + "=" + kLaunchedByLoginItem, exe.string()});
    if (s && !was)
      log::info(kTarget, "Registered the login item ({})", shell::autostart::entry_path().string());
  } else if (was || std::filesystem::exists(shell::autostart::entry_path())) {
    s = shell::autostart::disable();
    if (s) log::info(kTarget, "Unregistered the login item");
  }
  if (!s) log::warn(kTarget, "Failed to apply autostart setting (enabled={}): {}", enabled, s.message());
}

void follow_autostart_setting() {
  settings::on_setting_changed("autostart_enabled",
                               [](const settings::AppSettings& s) { set_autostart(s.autostart_enabled); });
}

}  // namespace pravik::startup
