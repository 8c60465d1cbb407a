// Events from the native core to the pages. Every event has a kebab-case name and a JSON payload and
// goes either to every window or to the window of one label; the shell installs the sink that
// delivers them. Three events are typed: their names are registered once at start-up with their
// payload descriptions, and emitting a typed event that was never registered is a programming error.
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

Status emit(std::string_view event, const Json& payload);
Status emit_to(std::string_view label, std::string_view event, const Json& payload);

// The typed events' names and payload types.
class EventTable {
 public:
  // Refused (an error naming the event) when the name is registered already.
  Status add(std::string name, TypeDesc payload);
  bool contains(std::string_view name) const;
  std::optional<TypeDesc> payload_of(std::string_view name) const;
  std::vector<std::string> names() const;  // in registration order

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::string, TypeDesc>> events_;
};

// The process-wide table that start-up fills and every typed emit reads.
EventTable& typed_events();

// Registers the three typed events in their order; fails on a second registration of a name.
Status register_typed_events(EventTable& events, TypeTable& types);

// Emits a registered typed event to every window; an unregistered name aborts the process.
Status emit_typed(std::string_view event, const Json& payload);

inline constexpr const char* kHistoryUpdateEvent = "history-update-payload";
inline constexpr const char* kStreamTextEvent = "stream-text-event";
inline constexpr const char* kStreamPhaseEvent = "stream-phase-event";

}  // namespace pravik::commands
