// Registration is refused; asking answers that nothing is registered.
#include "shell/services/global_shortcuts/global_shortcuts.h"

namespace pravik::shell::global_shortcuts {

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("global-shortcut", [](ServiceCall call) {
    if (call.command == "is_registered") return call.reply(Outcome::success(false));
    if (call.command == "unregister" || call.command == "unregister_all")
      return call.reply(Outcome::success(nullptr));
    call.reply(Outcome::failure(kUnavailable));
  });
}

}  // namespace pravik::shell::global_shortcuts
