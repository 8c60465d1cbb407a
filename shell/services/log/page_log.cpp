// Records to events for the pages' log target.
#include "shell/services/log/page_log.h"

namespace pravik::shell::page_log {

RecordForwarder forwarder(std::weak_ptr<Bridge> bridge, RecordPayload payload) {
  return [bridge = std::move(bridge), payload = std::move(payload)](const pravik::log::Record& r) {
    if (auto b = bridge.lock()) (void)b->deliver(kLogEvent, payload(r), EventTarget::all());
  };
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("log",
               [](ServiceCall call) { call.reply(unsupported(call, "pages only listen to log://log")); });
}

}  // namespace pravik::shell::page_log
