// The subcommands of screen-recorder, chosen by the first argument.
#pragma once

#include <string>
#include <vector>

namespace recorder {

// args without the program name; returns the exit status.
int run_command(const std::vector<std::string>& args);

}  // namespace recorder
