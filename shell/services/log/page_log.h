// The pages' log target: while debug logging is on, records at or below the file log level go to
// the pages as the event "log://log". The application's logging output decides which records
// arrive and calls the forwarder made here, and the application gives their page form; this only
// sends them as events.
#pragma once

#include <functional>
#include <memory>

#include "base/log.h"
#include "shell/core/services.h"

namespace pravik::shell::page_log {

inline constexpr const char* kLogEvent = "log://log";

// The page form of a record, which the pages' event table describes.
using RecordPayload = std::function<Json(const pravik::log::Record&)>;

// What the logging output calls with each record for the pages. It runs under the logging lock, so
// it only hands the event to the bridge (which queues it for the main thread) and never logs; once
// the bridge is gone it drops the records.
using RecordForwarder = std::function<void(const pravik::log::Record&)>;
RecordForwarder forwarder(std::weak_ptr<Bridge> bridge, RecordPayload payload);

void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::page_log
