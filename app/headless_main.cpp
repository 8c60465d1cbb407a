// The program of the runs that print and exit (--list-devices, --list-models, --transcribe-file),
// which the command becomes for them. It links the speech engine, the model catalogue and the
// settings, never the toolkit or the web engine, so it starts under address-space limits that the
// desktop program's libraries could not load in.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config/app_dirs.h"
#include "app/logging/log_setup.h"
#include "app/settings/settings_rescue.h"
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

// The work on a thread of its own beside a plain GLib loop, as in the desktop program's headless
// runs; nothing thrown leaves the worker.
int run_beside_loop(const pravik::CliArgs& args) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 1;
  auto worker = pravik::try_start_thread("the headless run", [&] {
    try {
      status = pravik::startup::run_headless(args);
    } catch (const std::bad_alloc&) {
      std::fputs("error: not enough memory: the system refused an allocation the run needed\n", stderr);
      status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      status = 1;
    } catch (...) {
      std::fputs("error: the run failed unexpectedly\n", stderr);
      status = 1;
    }
    g_main_context_invoke(
        nullptr,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  if (!worker) {
    g_main_loop_unref(loop);
    std::fputs(kNoThread, stderr);
    return 1;
  }
  g_main_loop_run(loop);
  worker->join();
  g_main_loop_unref(loop);
  return status;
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
  const int status = run_beside_loop(parsed.args);
  if (pravik::Status s = pravik::shell::store::flush_all(); !s)
    pravik::log::error(kTarget, "Some settings could not be written at exit: {}", s.message());
  pravik::end_process(status);
}
