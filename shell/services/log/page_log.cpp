// Records to events. The forwarder runs under the logging lock, so it only hands the event to the
// bridge (which queues it for the main thread) and never logs.
#include "shell/services/log/page_log.h"

#include "app/logging/log_output.h"
#include "base/log.h"

namespace pravik::shell::page_log {

Json record_payload(const pravik::log::Record& r) {
  return Json{{"level", int(r.level)},
              {"message", "[" + std::string(r.target) + "] " + std::string(r.message)}};
}

void install(std::shared_ptr<commands::EventSink> sink) {
  std::weak_ptr<commands::EventSink> weak = sink;
  logging::set_page_forwarder([weak](const pravik::log::Record& r) {
    if (auto s = weak.lock()) (void)s->deliver(kLogEvent, record_payload(r), commands::EventTarget::all());
  });
}

void uninstall() {
  logging::set_page_forwarder(nullptr);
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("log",
               [](ServiceCall call) { call.reply(unsupported(call, "pages only listen to log://log")); });
}

}  // namespace pravik::shell::page_log
