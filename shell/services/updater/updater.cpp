// Every updater command answers the same refusal.
#include "shell/services/updater/updater.h"

namespace pravik::shell::updater {

void register_service(ServiceRegistry& services, const ServiceEnv&, Settings) {
  services.add("updater", [](ServiceCall call) { call.reply(Outcome::failure(kUnavailable)); });
}

}  // namespace pravik::shell::updater
