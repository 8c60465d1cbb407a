// The file-system service the pages may use: reading files and asking about them, only inside the
// application data folder and the resource folder (links resolved first). Anything else is refused
// with "forbidden path: <path>".
#pragma once

#include "shell/core/services.h"

namespace pravik::shell::fs_service {

inline constexpr std::uintmax_t kMaxReadBytes = 64ull * 1024 * 1024;

// "plugin:fs|exists", "|stat", "|lstat", "|read_file", "|read_text_file", "|read_dir"; each with {path}.
void register_service(ServiceRegistry& services, const ServiceEnv& env);

// One call, for tests: the answer the service gives.
Outcome handle(const std::string& command, const Json& args, const ServiceEnv& env);

}  // namespace pravik::shell::fs_service
