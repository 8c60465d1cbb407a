// `record`: one recording from "ready" to its final event, driven by commands on standard input.
#pragma once

#include "recorder/options.h"

namespace recorder {

// Returns the process's exit status.
int run_record(const RecordOptions& options);

}  // namespace recorder
