// The application's start-up after the command line has been parsed. The process entry calls
//   return pravik::run(cli, {.headless = [](const pravik::CliArgs& a) { return
//   pravik::startup::run_headless(a); }});
// and run() returns the process's exit status when the application quits (or at once, with 0, when
// the command line was handed to a copy that is already running).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/registry.h"
#include "app/startup/cli_args.h"
#include "base/result.h"

namespace pravik::shell {
class Shell;
}

namespace pravik {

struct RunOptions {
  // The work of a headless run (--list-models, --list-devices, --transcribe-file). It runs on a
  // thread of its own while a main loop without any display runs; its answer is the exit status.
  std::function<int(const CliArgs&)> headless;
};

int run(CliArgs args, RunOptions options = {});

// What start-up code of other subsystems is given.
struct AppContext {
  const CliArgs& cli;
  commands::CommandRegistry& registry;
  commands::StateRegistry& states;
  shell::Shell* shell;  // null in a headless run
  bool headless;
};

// Hooks for the subsystems that start with the application; add them before run().
// A command area binds its commands' bodies (in addition to the areas run() knows itself).
void add_command_area(std::function<void(commands::CommandRegistry&)> area);
// A setup step runs inside the setup hook, after the main window exists and before it is shown;
// a failing step is logged and start-up goes on.
void add_setup_step(std::string name, std::function<Status(AppContext&)> step);
// An exit step runs when the application quits, before the stores are written.
void add_exit_step(std::function<void()> step);
// What a second launch's command line does in the running copy (the default shows the main window).
// Called on the hand-over's own thread; `launched_at` is when that launch was started, when known.
using SecondInstanceHandler =
    std::function<void(std::vector<std::string> argv, std::string cwd,
                       std::optional<std::chrono::steady_clock::time_point> launched_at)>;
void set_second_instance_handler(SecondInstanceHandler handler);

}  // namespace pravik
