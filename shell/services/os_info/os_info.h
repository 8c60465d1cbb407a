// What the pages may ask about the system: its language, as a BCP 47 tag from the locale variables.
#pragma once

#include <optional>
#include <string>

#include "shell/core/services.h"

namespace pravik::shell::os_info {

// "de_DE.UTF-8" -> "de-DE"; nothing for the C and POSIX locales or when no variable is set.
std::optional<std::string> locale_tag();
std::optional<std::string> locale_tag_from(const char* lc_all, const char* lc_messages, const char* lang);

// "plugin:os|locale".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::os_info
