// Process entry: turns the arguments into CliArgs and hands them to start-up. Help and parse
// errors end the process here, before any store, window or service exists.
#include <cstdio>
#include <string>
#include <vector>

#include "app/startup/cli.h"
#include "app/startup/core_services.h"
#include "app/startup/headless.h"
#include "app/startup/run.h"

int main(int argc, char** argv) {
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
  return pravik::run(parsed.args,
                     {.headless = [](const pravik::CliArgs& a) { return pravik::startup::run_headless(a); }});
}
