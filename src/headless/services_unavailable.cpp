// The headless entry of a build without the speech library: it says so clearly instead of
// pretending to work.
#include <cstdio>

#include "headless/headless.h"

#ifdef PRAVIK_NO_SPEECH
namespace pravik::headless {

int run_headless(const CliArgs&) {
  std::fputs("error: this build of Pravik has no speech library; headless runs are not available.\n", stderr);
  return 2;
}

}  // namespace pravik::headless
#endif
