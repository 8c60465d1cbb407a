// The command-line description and parser of the process entry. Parsing never touches a store;
// failures and the help screen are reported as a ParseOutcome so the entry decides the exit.
#pragma once

#include <string>
#include <vector>

#include "app/startup/cli_args.h"

namespace pravik {

inline constexpr const char* kAboutText = "Pravik - dictation, screenshots, recording and clipboard";

struct ParseOutcome {
  enum class Kind { run, help, error };
  Kind kind = Kind::run;
  CliArgs args;
  std::string output;  // the help screen (help) or the error with the usage line (error)
  int exit_code = 0;   // 0 for help, 2 for an error
};

// argv[0] is the program path; only its file name appears in messages.
ParseOutcome parse_command_line(const std::vector<std::string>& argv);

}  // namespace pravik
