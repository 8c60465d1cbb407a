// The desktop program's entry, which the command becomes: turns the arguments into CliArgs and hands
// them to start-up. Help and parse errors end the process here, before any store, window or service
// exists.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/startup/cli.h"
#include "app/startup/core_services.h"
#include "app/startup/entry.h"
#include "app/startup/headless.h"
#include "app/startup/run.h"
#include "base/process_memory.h"
#include "base/tracked_threads.h"
#include "render/lazy_av.h"

namespace {

// Run before any library's own start-up: the web engine's libraries reserve their heap and start a
// thread as they load, and die with SIGILL when the system refuses either. Under an address-space
// limit too small for them, or where the process may make no thread at all (a limit on processes or
// threads), the process is told why here and ends with status 1.
void refuse_start_without_room(int, char**, char**) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < pravik::startup::kDesktopAddressSpace) {
    // No allocation here: the sentence is put together on the stack.
    char text[256];
    const int n =
        std::snprintf(text, sizeof text,
                      "error: Pravik cannot start under this memory limit: its desktop program needs "
                      "about %lu MB of address space and the limit (ulimit -v) allows %lu MB.\n",
                      static_cast<unsigned long>(pravik::startup::kDesktopAddressSpace >> 20),
                      static_cast<unsigned long>(limit.rlim_cur >> 20));
    if (n > 0) (void)!::write(STDERR_FILENO, text, std::size_t(std::min<int>(n, sizeof text - 1)));
    ::_exit(1);
  }
  if (pravik::room_for_threads(1) == 1) return;
  static constexpr char kMessage[] =
      "error: Pravik cannot start: the system lets it make no thread (a limit on processes or threads, "
      "such as ulimit -u or a cgroup's pids.max)\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

// The run-time linker calls the program's preinit entries before any shared library's initialisers.
[[gnu::section(".preinit_array"), gnu::used]] void (*const kRoomProbe)(int, char**,
                                                                       char**) = refuse_start_without_room;

// What the libraries read from the environment as they start, set while this is the only thread.
void prepare_process() {
  // The speech engine's threads widen this when a model loads.
  pravik::size_malloc_arenas(0);
  pravik::fit_thread_stacks_to_memory_limit();
  pravik::render::limit_library_threads();
}

}  // namespace

int main(int argc, char** argv) {
  // The process keeps the command's name in the system's lists (its threads take it over too).
  ::prctl(PR_SET_NAME, "pravik", 0, 0, 0);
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
