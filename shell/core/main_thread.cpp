// The main-thread marker and the job queue on the GLib default context.
#include "shell/core/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace pravik::shell {
namespace {
std::atomic<bool> g_marked{false};
std::thread::id g_main_id;

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}
void free_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void mark_main_thread() {
  g_main_id = std::this_thread::get_id();
  g_marked = true;
}

bool on_main_thread() {
  return g_marked && std::this_thread::get_id() == g_main_id;
}

bool post_to_main(std::function<void()> job) {
  if (!job) return false;
  if (on_main_thread()) {
    job();
    return true;
  }
  auto* heap = new std::function<void()>(std::move(job));
  if (!g_marked) {
    // No main thread (a test without a loop of its own): whoever holds the context runs the job.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, heap, free_job);
    return true;
  }
  // Always queued, never run here: while the main loop is not running (before it starts, and while
  // the program ends) the context is free, and invoking would run the job on this thread, beside a
  // main thread that is tearing down what the job uses.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, heap, free_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

}  // namespace pravik::shell
