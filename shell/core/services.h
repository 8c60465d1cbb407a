// What the shell's services are given when they are registered: where the application's own
// folders are and a way to reach the shell (absent in a headless run, which has no display).
#pragma once

#include <filesystem>
#include <functional>

#include "shell/core/bridge.h"

namespace pravik::shell {

class Shell;

struct ServiceEnv {
  std::filesystem::path app_data_dir;  // empty when it cannot be resolved
  std::filesystem::path resource_dir;  // resources shipped beside the executable
  std::function<Shell*()> shell;       // nothing, or a null answer, in a headless run
  std::filesystem::path log_dir;       // where the log files go; empty when it cannot be resolved
};

// The answer of a service command that this system cannot carry out.
inline Outcome unsupported(const ServiceCall& call, std::string why) {
  return Outcome::failure("plugin:" + call.service + "|" + call.command + ": " + std::move(why));
}

}  // namespace pravik::shell
