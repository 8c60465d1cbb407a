#include "app/startup/beside_loop.h"

#include <cstdio>
#include <exception>
#include <new>

#include "base/tracked_threads.h"

namespace pravik::startup {

void quit_when_running(GMainLoop* loop) {
  // Queued, never invoked: invoking from a thread while no loop holds the context runs the quit at
  // once, before g_main_loop_run, which then starts afresh and never ends.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
}

std::optional<int> run_beside_loop(const std::function<int()>& work) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 1;
  auto worker = try_start_thread("the headless run", [&] {
    // Nothing thrown may leave the worker: an escaping exception would abort the process.
    try {
      status = work();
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
    quit_when_running(loop);
  });
  if (!worker) {
    g_main_loop_unref(loop);
    return std::nullopt;
  }
  g_main_loop_run(loop);
  worker->join();
  g_main_loop_unref(loop);
  return status;
}

}  // namespace pravik::startup
