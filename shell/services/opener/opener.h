// Opening links and folders in other applications through /usr/bin/xdg-open, started directly with
// its argument list (never through a shell). Links must pass the opener scope the application gives
// (https and mail only); pages may reveal only paths inside the application's own folders (data and
// logs).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/core/services.h"

namespace pravik::shell::opener {

// Starts `program` with `args` and does not wait for it; fails when it cannot be started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// "Not allowed to open url <url>" outside the scope the environment's check admits.
Status open_url(const std::string& url, const ServiceEnv& env);
Status open_path(const std::filesystem::path& path);  // a folder or file of the user's, by full path
Status reveal(const std::filesystem::path& path);     // opens the folder that holds it
// Shows the item selected in the file manager through its FileManager1 interface on the session
// bus; without one answering, reveal() opens the folder that holds it.
Status show_in_file_manager(const std::filesystem::path& path);

// Whether an absolute path lies in one of `owned_dirs` (or is one) once links and ".." are resolved.
bool owned_path(const std::filesystem::path& path, const std::vector<std::filesystem::path>& owned_dirs);

// "plugin:opener|open_url" {url}, "plugin:opener|reveal_item_in_dir" {paths}: the env's data and
// log folders are the ones a page may reveal.
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::opener
