// Field lists of the update records, in the order they are serialised.
#include "app/updates/descriptions.h"

namespace pravik::updates {

void describe_update_types(commands::TypeTable& types) {
  namespace t = commands::t;
  const auto record = commands::record_type;
  types.define(record("ReadyInfo", " A downloaded update that waits for a restart.",
                      {{"version", t::string(), false, ""},
                       {"notes", t::string(), false, " The release notes, as plain text; empty when none."},
                       {"picture", t::nullable(t::string()), false, " The notes' picture as a file here."}}));
  types.define(record("UpdateState", " What the window shows of updates.",
                      {{"ready", t::nullable(t::named("ReadyInfo")), false, ""},
                       {"installing", t::boolean(), false, ""},
                       {"unavailable", t::nullable(t::string()), false,
                        " Why this build cannot update itself, in one sentence; null when it can."}}));
}

}  // namespace pravik::updates
