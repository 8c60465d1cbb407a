// The pages' log target: while debug logging is on, records at or below the file log level go to
// the pages as the event "log://log" {level, message}. The logging output decides which records
// arrive; this only turns them into events.
#pragma once

#include <memory>

#include "base/log.h"
#include "shell/core/services.h"

namespace pravik::shell::page_log {

inline constexpr const char* kLogEvent = "log://log";

// The page form of a record: level as error 1 .. trace 5, and the message with its target.
Json record_payload(const pravik::log::Record& record);

// Installs the forwarder on the logging output; events go through `sink` (the shell's bridge).
void install(std::shared_ptr<commands::EventSink> sink);
void uninstall();

void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::page_log
