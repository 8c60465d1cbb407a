// The application's side of the shell boundary: the dispatcher as the shell's call handler, the
// bridge as the commands' event sink, and the configuration the shell is started with (the compiled
// pages, the access lists and their scopes, the window icon). Start-up builds the shell from these;
// tests that drive the shell with the application's commands use them too.
#pragma once

#include <memory>

#include "app/commands/dispatcher.h"
#include "app/commands/events.h"
#include "app/config/app_config.h"
#include "shell/core/bridge.h"
#include "shell/core/services.h"
#include "shell/core/shell.h"

namespace pravik::startup {

// Runs the pages' application commands through the dispatcher; a name that is no command is
// answered "Command {name} not found".
std::shared_ptr<const shell::CallHandler> dispatcher_calls(
    std::shared_ptr<const commands::Dispatcher> dispatcher);

// Delivers the application's events through the shell's bridge.
std::shared_ptr<commands::EventSink> bridge_events(std::shared_ptr<shell::Bridge> bridge);

// The service access lists as the bridge's check: a refusal is "Command {name} not allowed by ACL".
Status service_admitted(std::string_view command, std::string_view window_label, bool local_origin);

// The shell's configuration from the compiled context: its page assets, the service access check and
// the default window icon.
shell::ShellConfig shell_config(const config::Context& context);

// Files a subsystem serves to its pages through the page scheme under a path prefix (the clipboard
// history's pictures under "/clip-files/"); the handler gets the rest of the path and answers the
// file or an error. Register before the shell starts.
using PageFiles = std::function<Result<shell::PageFile>(std::string_view rest)>;
void add_page_files(std::string prefix, PageFiles files);

// The scope checks of the file and link services, from the access lists.
void add_service_scopes(shell::ServiceEnv& env);

}  // namespace pravik::startup
