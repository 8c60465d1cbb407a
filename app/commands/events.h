// Events from the native core to the pages. Every event has a kebab-case name and a JSON payload and
// goes either to every window or to the window of one label; the shell installs the sink that
// delivers them. Every event's name and payload type stand in one table (page_events.h), which the
// senders go through, start-up registers and the page bindings are generated from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/registry.h"
#include "base/result.h"

namespace pravik::commands {

struct EventTarget {
  std::optional<std::string> label;  // nothing: every window
  static EventTarget all() { return {}; }
  static EventTarget window(std::string l) { return EventTarget{std::move(l)}; }
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; the sink moves the delivery to wherever its windows live.
  virtual Status deliver(const std::string& event, const Json& payload, const EventTarget& target) = 0;
};

// Mounts the sink the events go through (the shell's bridge, or a recorder in tests). Until one is
// mounted an emit answers an error and nothing is delivered.
void set_event_sink(std::shared_ptr<EventSink> sink);
std::shared_ptr<EventSink> event_sink();

// The events' names, payload types and what each tells.
class EventTable {
 public:
  // Refused (an error naming the event) when the name is registered already.
  Status add(std::string name, TypeDesc payload, std::string doc = {});
  bool contains(std::string_view name) const;
  std::optional<TypeDesc> payload_of(std::string_view name) const;
  std::string doc_of(std::string_view name) const;
  std::vector<std::string> names() const;  // in registration order

 private:
  struct Entry {
    std::string name;
    TypeDesc payload;
    std::string doc;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> events_;
};

// The process-wide table that start-up fills and every typed emit reads.
EventTable& typed_events();

// Registers the first events of the table (history updates and the live preview's text and phase),
// with the records they carry; fails on a second registration of a name. Start-up and the bindings
// register every page event (page_events.h), these three first.
Status register_typed_events(EventTable& events, TypeTable& types);

}  // namespace pravik::commands
