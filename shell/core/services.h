// What the shell's services are given when they are registered: where the application's own
// folders are, the scope checks of the file and link services (from the application's access
// lists), and a way to reach the shell (absent in a headless run, which has no display).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/core/bridge.h"

namespace pravik::shell {

class Shell;

struct ServiceEnv {
  std::filesystem::path app_data_dir;  // empty when it cannot be resolved
  std::filesystem::path resource_dir;  // resources shipped beside the executable
  std::function<Shell*()> shell;       // nothing, or a null answer, in a headless run
  std::filesystem::path log_dir;       // where the log files go; empty when it cannot be resolved
  // May the file service read this path? Given the two folders above. Nothing: no path is.
  std::function<bool(const std::filesystem::path& path, const std::filesystem::path& app_data_dir,
                     const std::filesystem::path& resource_dir)>
      fs_path_admitted;
  // May the opener open this link? Nothing: no link is.
  std::function<bool(std::string_view url)> opener_url_admitted;
};

// The answer of a service command that this system cannot carry out.
inline Outcome unsupported(const ServiceCall& call, std::string why) {
  return Outcome::failure("plugin:" + call.service + "|" + call.command + ": " + std::move(why));
}

}  // namespace pravik::shell
