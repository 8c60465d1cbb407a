// The page events' registration from the table's rows (page_events.h), each payload described from
// its C++ type. The page bindings are generated from it (so a page's subscription is typed by the
// event's name), start-up fills the process-wide table from it, and a test holds it to the tags the
// sources send. The records only events carry are described here from the member
// listings that write them; a payload that is a subsystem's own record names that record, which
// its owner describes from the listing its senders write through. The few fixed arrays are
// described from their positional listings.
#include "app/commands/page_events.h"

#include <utility>

#include "app/commands/event_records.h"

namespace pravik::commands {
namespace {

struct PageEventRow {
  const char* name;
  TypeDesc payload;
  const char* doc;
};

// The history's entry, by the name its owner describes it under.
struct HistoryEntryName {
  static constexpr const char* kTypeName = "HistoryEntry";
};

// The records events carry, each described from the member listing that writes it
// (event_records.h); JsonValue stands for a value of any type.
void describe_event_records(TypeTable& types) {
  types.define(describe_event_record<StoryShotAdded>());
  types.define(describe_event_record<JobState>());
  types.define(describe_event_record<ScreenBox>());
  types.define(describe_event_record<PointerInside>());
  types.define(describe_event_record<ShellGo>());
  types.define(describe_event_record<WorkingNotice>());
  types.define(describe_event_record<ModelFailure>());
  types.define(describe_event_record<StoryPointer>());
  types.define(describe_event_record<StoryTextAdded>());
  types.define(describe_event_record<StoryInkMode>());
  types.define(describe_event_record<InkMode>());
  types.define(describe_event_record<BaseUrlChanged>());
  types.define(describe_event_record<KeyEventPayload>());
  types.define(describe_event_record<StreamTextEvent>());
  types.define(describe_event_record<DownloadProgress>());
  types.define(describe_event_record<DownloadRetry>());
  {
    NamedType any;
    any.key = {"JsonValue", type_hash("JsonValue")};
    any.doc = "Any JSON value: a setting's new value, whatever its type.";
    any.kind = NamedType::Kind::alias;
    types.define(std::move(any));
  }
  types.define(describe_event_words<StreamPhase>());
  types.define(describe_event_words<StreamWorkKind>());
  types.define(describe_event_record<StreamPhaseEvent>());
  types.reference("HistoryEntry");
  types.define(describe_event_record<HistoryUpdate<HistoryEntryName>>());
  types.define(describe_event_record<SettingsChanged>());
  types.define(describe_event_record<RecordingError>());
  types.define(describe_event_record<PracticePiece>());
  types.define(describe_event_record<ModelStateEvent>());
  types.define(describe_event_record<PageLogRecord>());
}

// Makes sure every named type a payload reaches stands in the table (a placeholder until its owner
// describes it).
void reference_named(TypeTable& types, const TypeDesc& desc) {
  if (desc.kind == TypeDesc::Kind::named) types.reference(desc.name);
  if (desc.inner) reference_named(types, *desc.inner);
  for (const auto& item : desc.items) reference_named(types, item);
}

// Every event, in the table's order, each payload described from its C++ type.
std::vector<PageEventRow> page_events(TypeTable& types) {
  std::vector<PageEventRow> out;
#define PRAVIK_EVENT_ROW(Tag, name, PayloadType, doc) \
  out.push_back({ev::Tag::kName, detail::payload_type_of<ev::Tag::Payload>(), ev::Tag::kDoc});
  PRAVIK_PAGE_EVENTS(PRAVIK_EVENT_ROW)
#undef PRAVIK_EVENT_ROW
  for (const auto& e : out) reference_named(types, e.payload);
  return out;
}

}  // namespace

Status register_typed_events(EventTable& events, TypeTable& types) {
  describe_event_records(types);
  auto all = page_events(types);
  for (std::size_t i = 0; i < kTypedEvents; ++i) {
    if (auto s = events.add(all[i].name, std::move(all[i].payload), all[i].doc); !s) return s;
  }
  return {};
}

Status register_page_events(EventTable& events, TypeTable& types) {
  if (auto s = register_typed_events(events, types); !s) return s;
  auto all = page_events(types);
  for (std::size_t i = kTypedEvents; i < all.size(); ++i) {
    if (auto s = events.add(all[i].name, std::move(all[i].payload), all[i].doc); !s) return s;
  }
  return {};
}

}  // namespace pravik::commands
