// Plain-text clipboard access on GTK for native code (the pages have no clipboard commands). Calls
// from any thread are carried out on the main thread, with a deadline.
#pragma once

#include <string>

#include "base/result.h"
#include "shell/core/services.h"

namespace pravik::shell::clipboard {

Status write_text(const std::string& text);
Result<std::string> read_text();  // empty when the clipboard holds no text

void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::clipboard
