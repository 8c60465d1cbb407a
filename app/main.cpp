// Process entry: turns the arguments into CliArgs and hands them to start-up. Help and parse
// errors end the process here, before any store, window or service exists.
#include <cstdio>
#include <string>
#include <vector>

#include "app/startup/cli.h"
#include "app/startup/core_services.h"
#include "app/startup/headless.h"
#include "app/startup/run.h"
#include "base/process_memory.h"
#include "base/tracked_threads.h"
#include "render/lazy_av.h"

namespace {

// What the libraries read from the environment as they start, set while this is the only thread.
void prepare_process() {
  // The speech engine's threads widen this when a model loads.
  pravik::size_malloc_arenas(0);
  pravik::fit_thread_stacks_to_memory_limit();
  pravik::render::limit_library_threads();
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> args(argv, argv + argc);
  pravik::ParseOutcome parsed = pravik::parse_command_line(args);
  if (parsed.kind == pravik::ParseOutcome::Kind::help) {
    std::fputs(parsed.output.c_str(), stdout);
    return parsed.exit_code;
  }
  if (parsed.kind == pravik::ParseOutcome::Kind::error) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_code;
  }
  pravik::startup::install_core_services();
  const int code = pravik::run(
      parsed.args, {.headless = [](const pravik::CliArgs& a) { return pravik::startup::run_headless(a); }});
  // Start-up's threads end before the static destructors run.
  pravik::end_process(code);
}
