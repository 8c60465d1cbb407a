// screen-recorder: records a screen, an area or a window with sound, lists what can be recorded,
// joins recordings left in pieces, draws single frames and extracts sound. The application drives it
// through its command line, standard input and standard output.
#include <string>
#include <vector>

#include "recorder/commands.h"
#include "render/lazy_av.h"

int main(int argc, char** argv) {
  pravik::render::limit_library_threads();
  std::vector<std::string> args(argv + 1, argv + argc);
  return recorder::run_command(args);
}
