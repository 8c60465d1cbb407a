// The runs that print to standard output and exit without a window (--list-devices,
// --list-models, --transcribe-file), and the hand-over to the desktop start-up.
#pragma once

#include "cli/cli_args.h"

namespace pravik::headless {

// Returns the process exit status: 0 success, 1 a failure of the work, 2 a usage problem.
int run_headless(const CliArgs& args);

// Starts the desktop application and returns its exit status.
int run_desktop(const CliArgs& args);

}  // namespace pravik::headless
