// Checks answer granted; requests have nothing to ask.
#include "shell/services/permissions/permissions.h"

namespace pravik::shell::permissions {

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("macos-permissions", [](ServiceCall call) {
    if (call.command.rfind("check_", 0) == 0 && call.command.ends_with("_permission"))
      return call.reply(Outcome::success(true));
    if (call.command.rfind("request_", 0) == 0 && call.command.ends_with("_permission"))
      return call.reply(Outcome::success(nullptr));
    call.reply(unsupported(call, "unknown command"));
  });
}

}  // namespace pravik::shell::permissions
