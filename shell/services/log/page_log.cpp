// Records to events for the pages' log target.
#include "shell/services/log/page_log.h"

namespace pravik::shell::page_log {

Json record_payload(const pravik::log::Record& r) {
  return Json{{"level", int(r.level)},
              {"message", "[" + std::string(r.target) + "] " + std::string(r.message)}};
}

RecordForwarder forwarder(std::weak_ptr<Bridge> bridge) {
  return [bridge = std::move(bridge)](const pravik::log::Record& r) {
    if (auto b = bridge.lock()) (void)b->deliver(kLogEvent, record_payload(r), EventTarget::all());
  };
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("log",
               [](ServiceCall call) { call.reply(unsupported(call, "pages only listen to log://log")); });
}

}  // namespace pravik::shell::page_log
