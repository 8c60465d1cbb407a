// The headless entry of a build whose speech library and model catalogue are not wired in yet: it
// says so clearly instead of pretending to work.
#include <cstdio>

#include "headless/headless.h"

namespace pravik::headless {

int run_headless(const CliArgs& args) {
  const char* what = args.list_devices  ? "list compute devices (--list-devices)"
                     : args.list_models ? "list models (--list-models)"
                                        : "transcribe files (--transcribe-file)";
  std::fprintf(stderr, "error: this build of Pravik cannot %s yet: the speech library is not part of it.\n", what);
  return 2;
}

int run_desktop(const CliArgs&) {
  std::fputs("error: this build of Pravik has no desktop shell yet; only --help works.\n", stderr);
  return 2;
}

}  // namespace pravik::headless
