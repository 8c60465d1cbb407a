// The desktop entry of a build without the desktop shell: it says so clearly instead of pretending
// to work.
#include <cstdio>

#include "headless/headless.h"

namespace pravik::headless {

int run_desktop(const CliArgs&) {
  std::fputs("error: this build of Pravik has no desktop shell yet; only --help works.\n", stderr);
  return 2;
}

}  // namespace pravik::headless

#ifdef PRAVIK_NO_SPEECH
namespace pravik::headless {

int run_headless(const CliArgs&) {
  std::fputs("error: this build of Pravik has no speech library; headless runs are not available.\n", stderr);
  return 2;
}

}  // namespace pravik::headless
#endif
