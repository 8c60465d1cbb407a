// Sends an event to a window's page as the bridge delivers it, with any name and payload: a page test
// also sends what the native side never would (a payload of the wrong shape, a test's own event),
// which the typed sends of the event table refuse to build.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/events.h"

namespace pravik::testing {

inline Status send_page_event(std::string_view label, std::string_view name, const commands::Json& payload) {
  auto sink = commands::event_sink();
  if (!sink) return make_error("No page bridge is running");
  return sink->deliver(std::string(name), payload, commands::EventTarget::window(std::string(label)));
}

}  // namespace pravik::testing
