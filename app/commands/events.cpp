// The event sink slot, the emits of the table's events and the event table (filled from
// page_events.cpp).
#include "app/commands/events.h"

#include "app/commands/page_events.h"
#include "base/log.h"

namespace pravik::commands {
namespace {
// Never destroyed: download and worker threads may still emit while the process ends.
std::shared_mutex& sink_mutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}
std::shared_ptr<EventSink>& sink_slot() {
  static auto* s = new std::shared_ptr<EventSink>;
  return *s;
}
Status send(std::string_view event, const Json& payload, EventTarget target) {
  auto sink = event_sink();
  if (!sink)
    return make_error("No page bridge is running, so the event " + std::string(event) + " was not sent");
  return sink->deliver(std::string(event), payload, target);
}
}  // namespace

void set_event_sink(std::shared_ptr<EventSink> sink) {
  std::unique_lock lock(sink_mutex());
  sink_slot() = std::move(sink);
}

std::shared_ptr<EventSink> event_sink() {
  std::shared_lock lock(sink_mutex());
  return sink_slot();
}

Status emit(const PageEvent& event) {
  return send(event.name(), event.payload(), EventTarget::all());
}

Status emit_to(std::string_view label, const PageEvent& event) {
  return send(event.name(), event.payload(), EventTarget::window(std::string(label)));
}

Status emit_to_window(std::string_view window, const PageEvent& event) {
  return window.empty() ? emit(event) : emit_to(window, event);
}

Status EventTable::add(std::string name, TypeDesc payload, std::string doc) {
  std::unique_lock lock(mutex_);
  for (const auto& e : events_) {
    if (e.name == name) return make_error("The typed event " + name + " is registered twice");
  }
  events_.push_back({std::move(name), std::move(payload), std::move(doc)});
  return {};
}

bool EventTable::contains(std::string_view name) const {
  return payload_of(name).has_value();
}

std::optional<TypeDesc> EventTable::payload_of(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& e : events_) {
    if (e.name == name) return e.payload;
  }
  return std::nullopt;
}

std::string EventTable::doc_of(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& e : events_) {
    if (e.name == name) return e.doc;
  }
  return {};
}

std::vector<std::string> EventTable::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

EventTable& typed_events() {
  static EventTable table;
  return table;
}

}  // namespace pravik::commands
