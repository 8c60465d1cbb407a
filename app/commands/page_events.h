// The table of every event the native side sends to the pages (page_events.cpp): each name with its
// payload's description and what it tells. Start-up fills the process-wide event table from it and
// the page-bindings generator writes the pages' event types from it.
#pragma once

#include "app/commands/events.h"

namespace pravik::commands {

// Registers every page event, the three typed ones first, with the records only events carry;
// fails on a second registration of a name.
Status register_page_events(EventTable& events, TypeTable& types);

}  // namespace pravik::commands
