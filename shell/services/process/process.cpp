// Exit and restart through the shell's main loop; the restart itself is an exec of /proc/self/exe.
#include "shell/services/process/process.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "shell/core/shell.h"

namespace pravik::shell::process {
namespace {
std::atomic<bool> g_restart{false};
std::mutex g_program_mutex;
std::string g_program;
}  // namespace

void set_restart_program(std::string path) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(path);
}

bool restart_requested() {
  return g_restart;
}
void request_restart() {
  g_restart = true;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

Status exec_self() {
  auto args = own_command_line();
  if (args.empty()) return make_error("The program's command line is not known");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string program;
  {
    std::lock_guard lock(g_program_mutex);
    program = g_program.empty() ? "/proc/self/exe" : g_program;
  }
  ::execv(program.c_str(), argv.data());
  return make_error(std::string("Could not restart the program: ") + std::strerror(errno));
}

void register_service(ServiceRegistry& services, const ServiceEnv& env) {
  services.add("process", [env](ServiceCall call) {
    Shell* shell = env.shell ? env.shell() : nullptr;
    if (call.command == "exit" || call.command == "restart") {
      if (!shell) return call.reply(Outcome::failure("There is no running application to end"));
      int code = 0;
      if (call.args.is_object() && call.args.contains("code") && call.args["code"].is_number_integer())
        code = call.args["code"].get<int>();
      if (call.command == "restart") request_restart();
      call.reply(Outcome::success(nullptr));
      shell->quit(code);
      return;
    }
    call.reply(unsupported(call, "unknown command"));
  });
}

}  // namespace pravik::shell::process
