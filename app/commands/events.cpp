// The event sink slot, plain and typed emits and the typed-event table.
#include "app/commands/events.h"

#include <cstdio>
#include <cstdlib>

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

Status emit(std::string_view event, const Json& payload) {
  return send(event, payload, EventTarget::all());
}

Status emit_to(std::string_view label, std::string_view event, const Json& payload) {
  return send(event, payload, EventTarget::window(std::string(label)));
}

Status EventTable::add(std::string name, TypeDesc payload) {
  std::unique_lock lock(mutex_);
  for (const auto& e : events_) {
    if (e.first == name) return make_error("The typed event " + name + " is registered twice");
  }
  events_.emplace_back(std::move(name), std::move(payload));
  return {};
}

bool EventTable::contains(std::string_view name) const {
  return payload_of(name).has_value();
}

std::optional<TypeDesc> EventTable::payload_of(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& e : events_) {
    if (e.first == name) return e.second;
  }
  return std::nullopt;
}

std::vector<std::string> EventTable::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.first);
  return out;
}

EventTable& typed_events() {
  static EventTable table;
  return table;
}

Status register_typed_events(EventTable& events, TypeTable& types) {
  const std::pair<const char*, const char*> list[] = {
      {kHistoryUpdateEvent, "HistoryUpdatePayload"},
      {kStreamTextEvent, "StreamTextEvent"},
      {kStreamPhaseEvent, "StreamPhaseEvent"},
  };
  for (const auto& [name, type] : list) {
    if (auto s = events.add(name, types.reference(type)); !s) return s;
  }
  // The live-preview records are small enough to describe here; the history owner describes its
  // entry record.
  auto variant = [](std::string name, std::vector<RecordField> fields = {}) {
    return VariantDesc{std::move(name), "", std::move(fields)};
  };
  NamedType text;
  text.key = {"StreamTextEvent", type_hash("StreamTextEvent")};
  text.kind = NamedType::Kind::record;
  text.fields = {{"committed", t::string(), false, "The settled start of the live text; it only grows."},
                 {"tentative", t::string(), false, "The rest, which may still change."}};
  types.define(text);
  NamedType phase_kind;
  phase_kind.key = {"StreamPhase", type_hash("StreamPhase")};
  phase_kind.kind = NamedType::Kind::enumeration;
  phase_kind.variants = {variant("listening"), variant("working")};
  types.define(phase_kind);
  NamedType work;
  work.key = {"StreamWorkKind", type_hash("StreamWorkKind")};
  work.kind = NamedType::Kind::enumeration;
  work.variants = {variant("transcribing"), variant("polishing")};
  types.define(work);
  NamedType phase;
  phase.key = {"StreamPhaseEvent", type_hash("StreamPhaseEvent")};
  phase.kind = NamedType::Kind::record;
  phase.fields = {{"phase", t::named("StreamPhase"), false, ""},
                  {"kind", t::named("StreamWorkKind"), true, "Present only while the phase is working."}};
  types.define(phase);
  NamedType history;
  history.key = {"HistoryUpdatePayload", type_hash("HistoryUpdatePayload")};
  history.kind = NamedType::Kind::enumeration;
  history.tag = "action";
  types.reference("HistoryEntry");
  history.variants = {variant("added", {{"entry", t::named("HistoryEntry"), false, ""}}),
                      variant("updated", {{"entry", t::named("HistoryEntry"), false, ""}}),
                      variant("deleted", {{"id", t::i64(), false, ""}}),
                      variant("toggled", {{"id", t::i64(), false, ""}})};
  types.define(history);
  return {};
}

Status emit_typed(std::string_view event, const Json& payload) {
  if (!typed_events().contains(event)) {
    // Every typed event is registered before the first window exists; reaching this is a bug.
    std::fprintf(stderr, "fatal: the typed event %.*s was never registered\n", int(event.size()),
                 event.data());
    std::abort();
  }
  return emit(event, payload);
}

}  // namespace pravik::commands
