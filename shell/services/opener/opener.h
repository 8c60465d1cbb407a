// Opening links and folders in other applications through /usr/bin/xdg-open, started directly with
// its argument list (never through a shell). Links must pass the opener scope (https and mail only).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "shell/core/services.h"

namespace pravik::shell::opener {

// Starts `program` with `args` and does not wait for it; fails when it cannot be started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

Status open_url(const std::string& url);              // "Not allowed to open url <url>" outside the scope
Status open_path(const std::filesystem::path& path);  // a folder or file of the user's, by full path
Status reveal(const std::filesystem::path& path);     // opens the folder that holds it

// "plugin:opener|open_url" {url}, "plugin:opener|reveal_item_in_dir" {paths}.
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::opener
