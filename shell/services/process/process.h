// Ending and restarting the application from a page. A restart ends the main loop first (so the
// exit steps run and the stores are written) and then starts the same program with the same
// command line in place of this process.
#pragma once

#include <string>
#include <vector>

#include "shell/core/services.h"

namespace pravik::shell::process {

// Asked for by "plugin:process|restart"; run() looks at it after the main loop has ended.
bool restart_requested();
void request_restart();

// After an update has replaced the program folder, the restart runs the new program at this path
// rather than the image this process was started from.
void set_restart_program(std::string path);

// This process's own command line, as the kernel holds it.
std::vector<std::string> own_command_line();

// Replaces this process with a fresh start of the same program; returns only on failure.
Status exec_self();

// "plugin:process|exit" {code}, "plugin:process|restart".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::process
