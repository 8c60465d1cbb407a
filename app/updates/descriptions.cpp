// The update records described for the page bindings from their member listings.
#include "app/updates/descriptions.h"

#include "app/updates/update_state.h"

namespace pravik::updates {

void describe_update_types(commands::TypeTable& types) {
  types.define(commands::describe_event_record<ReadyInfo>());
  types.define(commands::describe_event_record<UpdateState>());
}

}  // namespace pravik::updates
