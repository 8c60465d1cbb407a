// The history's page records described for the bindings: the entry from its member listing.
#include "app/history/descriptions.h"

#include "app/history/history_entry.h"

namespace pravik::history {

using commands::NamedType;
using commands::RecordField;
namespace t = commands::t;

void describe_history_types(commands::TypeTable& types) {
  const auto record = commands::record_type;
  types.define(commands::describe_event_record<HistoryEntry>());
  types.reference("HistoryEntry");
  types.define(record("PaginatedHistory", "One page of the history, newest first.",
                      {{"entries", t::list(t::named("HistoryEntry")), false, ""},
                       {"has_more", t::boolean(), false, "Older entries exist beyond this page."}}));
}

}  // namespace pravik::history
