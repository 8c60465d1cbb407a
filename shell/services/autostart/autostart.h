// Start at login through an XDG autostart entry ($XDG_CONFIG_HOME/autostart). The entry's Exec line
// quotes the executable path and each argument by the Desktop Entry rules, so a path with blanks or
// shell characters starts exactly that program; no shell command line is ever built from it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/core/services.h"

namespace pravik::shell::autostart {

// One Exec argument, quoted when it holds a reserved character. Fails for a newline or a control
// character, which an Exec line cannot carry.
Result<std::string> quote_exec_argument(const std::string& arg);
Result<std::string> exec_line(const std::filesystem::path& exe, const std::vector<std::string>& args);

std::filesystem::path entry_path();  // .../autostart/com.pravik.desktop.desktop

Status enable(const std::filesystem::path& exe, const std::vector<std::string>& args = {});
Status disable();
bool is_enabled();

// "plugin:autostart|enable", "|disable", "|is_enabled".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::autostart
