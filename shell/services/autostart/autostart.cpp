// The autostart entry: writing, removing and reading it, and the Exec quoting.
#include "shell/services/autostart/autostart.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/app_identity.h"
#include "base/placed_file.h"

namespace pravik::shell::autostart {

Result<std::string> quote_exec_argument(const std::string& arg) {
  bool needs_quotes = arg.empty();
  std::string quoted;
  for (char c : arg) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return make_error("An autostart argument cannot hold control characters");
    if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
    // Inside quotes, these four take a backslash; "%" is doubled so it is never a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  std::string arg_text = needs_quotes ? "\"" + quoted + "\"" : quoted;
  // The value is a string of the entry file, whose own rule escapes each backslash once more.
  std::string out;
  for (char c : arg_text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> exec_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  if (!exe.is_absolute()) return make_error("The autostart program must be given by its full path");
  auto first = quote_exec_argument(exe.string());
  if (!first) return first.error();
  std::string line = *first;
  for (const auto& a : args) {
    auto q = quote_exec_argument(a);
    if (!q) return q.error();
    line += " " + *q;
  }
  return line;
}

std::filesystem::path entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && *config && std::filesystem::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".config";
  }
  return base / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

Status enable(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto exec = exec_line(exe, args);
  if (!exec) return exec.error();
  const auto path = entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error("Could not create " + path.parent_path().string() + ": " + ec.message());
  std::ostringstream body;
  body << "[Desktop Entry]\nType=Application\nName=Pravik\nComment=Dictation and capture\nExec=" << *exec
       << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  const auto tmp = path.string() + ".writing";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << body.str();
    out.flush();
    if (!out) return make_error("Could not write " + tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return make_error("Could not put the autostart entry in place: " + ec.message());
  return {};
}

Status disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) return make_error("Could not remove the autostart entry: " + ec.message());
  return {};
}

bool is_enabled() {
  auto text = read_placed_file(entry_path(), 1u << 20, Links::follow);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("autostart", [](ServiceCall call) {
    if (call.command == "enable") {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return call.reply(Outcome::failure("The program's own path is not known"));
      Status s = enable(exe);
      return call.reply(s ? Outcome::success(nullptr) : Outcome::failure(s.message()));
    }
    if (call.command == "disable") {
      Status s = disable();
      return call.reply(s ? Outcome::success(nullptr) : Outcome::failure(s.message()));
    }
    if (call.command == "is_enabled") return call.reply(Outcome::success(is_enabled()));
    call.reply(unsupported(call, "unknown command"));
  });
}

}  // namespace pravik::shell::autostart
