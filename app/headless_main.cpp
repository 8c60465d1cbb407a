// The program of the runs that print and exit (--list-devices, --list-models, --transcribe-file),
// which the command becomes for them. It links the speech engine, the model catalogue and the
// settings, never the toolkit or the web engine, so it starts under address-space limits that the
// desktop program's libraries could not load in.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/app_dirs.h"
#include "app/logging/log_setup.h"
#include "app/settings/settings_rescue.h"
#include "app/startup/beside_loop.h"
#include "app/startup/cli.h"
#include "app/startup/headless.h"
#include "base/log.h"
#include "base/process_memory.h"
#include "base/tracked_threads.h"
#include "shell/services/store/store.h"

namespace {

constexpr std::string_view kTarget = pravik::log::kAppTarget;

// What a refused thread is told as: the system, not the program, sets the limit that refused it.
constexpr const char* kNoThread =
    "error: Pravik cannot go on: the system refused it a thread it needs (a limit on processes or threads, "
    "such as ulimit -u or a cgroup's pids.max)\n";

// GLib ends the process with SIGTRAP when it cannot make a thread of its own: the run says why and
// ends with status 1 instead.
void on_glib_error(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message != nullptr && std::string_view(message).starts_with("creating thread ")) {
    std::fputs(kNoThread, stderr);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  pravik::size_malloc_arenas(0);
  pravik::fit_thread_stacks_to_memory_limit();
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
  if (!parsed.args.is_headless()) {
    std::fputs("error: this program only lists and transcribes; start pravik for everything else\n", stderr);
    return 2;
  }
  // A missing JACK server is not started behind the user's back; set while this is the only thread.
  ::setenv("JACK_NO_START_SERVER", "1", 0);
  g_log_set_handler("GLib", GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    on_glib_error, nullptr);
  pravik::logging::apply_metal_residency_switch();
  pravik::logging::prepare_process_logging(true);
  pravik::shell::store::set_data_folder([] { return pravik::app_data_dir(); });
  pravik::settings::rescue_damaged_stores();
  const std::optional<int> ran =
      pravik::startup::run_beside_loop([&] { return pravik::startup::run_headless(parsed.args); });
  if (!ran) std::fputs(kNoThread, stderr);
  const int status = ran.value_or(1);
  if (pravik::Status s = pravik::shell::store::flush_all(); !s)
    pravik::log::error(kTarget, "Some settings could not be written at exit: {}", s.message());
  pravik::end_process(status);
}
