// The typed descriptions of the history's records as the pages are told them, on their own so the
// page-bindings generator can describe them without the history library.
#pragma once

#include "app/commands/registry.h"

namespace pravik::history {

// HistoryEntry and PaginatedHistory.
void describe_history_types(commands::TypeTable& types);

}  // namespace pravik::history
