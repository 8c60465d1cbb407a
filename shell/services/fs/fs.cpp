// Scoped reads for the pages.
#include "shell/services/fs/fs.h"

#include <iterator>

#include "base/placed_file.h"

namespace pravik::shell::fs_service {
namespace fs = std::filesystem;

Outcome handle(const std::string& command, const Json& args, const ServiceEnv& env) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return Outcome::failure("plugin:fs|" + command + " needs a path");
  const fs::path path = args["path"].get<std::string>();
  if (!env.fs_path_admitted || !env.fs_path_admitted(path, env.app_data_dir, env.resource_dir))
    return Outcome::failure("forbidden path: " + path.string());
  std::error_code ec;
  if (command == "exists") return Outcome::success(fs::exists(path, ec));
  if (command == "stat" || command == "lstat") {
    auto st = command == "stat" ? fs::status(path, ec) : fs::symlink_status(path, ec);
    if (ec || !fs::exists(st))
      return Outcome::failure("failed to get metadata of " + path.string() + ": " + ec.message());
    Json out = {{"isFile", fs::is_regular_file(st)},
                {"isDirectory", fs::is_directory(st)},
                {"isSymlink", fs::is_symlink(st)},
                {"size", fs::is_regular_file(st) ? fs::file_size(path, ec) : 0}};
    return Outcome::success(out);
  }
  if (command == "read_file" || command == "read_text_file") {
    // Opened without waiting and size-checked on the open file, so a FIFO or a device answers at once.
    auto read = read_placed_file(path, kMaxReadBytes, Links::follow);
    if (!read && read.error().message.starts_with("it is larger"))
      return Outcome::failure("The file is too large to read here: " + path.string());
    if (!read)
      return Outcome::failure("failed to open file at path: " + path.string() + ": " + read.error().message);
    std::string bytes = std::move(*read);
    // Invalid UTF-8 is replaced when the answer is written for the page.
    if (command == "read_text_file") return Outcome::success(Json(bytes));
    Json out = Json::array();
    for (unsigned char c : bytes) out.push_back(c);
    return Outcome::success(out);
  }
  if (command == "read_dir") {
    Json out = Json::array();
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      out.push_back({{"name", it->path().filename().string()},
                     {"isDirectory", it->is_directory()},
                     {"isFile", it->is_regular_file()},
                     {"isSymlink", it->is_symlink()}});
    }
    if (ec)
      return Outcome::failure("failed to read directory at path: " + path.string() + ": " + ec.message());
    return Outcome::success(out);
  }
  return Outcome::failure("plugin:fs|" + command + " is not available in this build");
}

void register_service(ServiceRegistry& services, const ServiceEnv& env) {
  services.add("fs", [env](ServiceCall call) { call.reply(handle(call.command, call.args, env)); });
}

}  // namespace pravik::shell::fs_service
