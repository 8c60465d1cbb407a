// Checks answer what the application's checks say (granted without one); requests have nothing
// to ask.
#include "shell/services/permissions/permissions.h"

#include <mutex>

namespace pravik::shell::permissions {
namespace {
std::mutex g_mutex;
Checks g_checks;

bool ask(std::function<bool()> Checks::*slot) {
  std::function<bool()> f;
  {
    std::lock_guard l(g_mutex);
    f = g_checks.*slot;
  }
  return !f || f();
}
}  // namespace

void set_checks(Checks checks) {
  std::lock_guard l(g_mutex);
  g_checks = std::move(checks);
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("macos-permissions", [](ServiceCall call) {
    if (call.command == "check_microphone_permission")
      return call.reply(Outcome::success(ask(&Checks::microphone)));
    if (call.command == "check_accessibility_permission")
      return call.reply(Outcome::success(ask(&Checks::accessibility)));
    if (call.command.rfind("check_", 0) == 0 && call.command.ends_with("_permission"))
      return call.reply(Outcome::success(true));
    if (call.command.rfind("request_", 0) == 0 && call.command.ends_with("_permission"))
      return call.reply(Outcome::success(nullptr));
    call.reply(unsupported(call, "unknown command"));
  });
}

}  // namespace pravik::shell::permissions
