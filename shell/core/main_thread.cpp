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
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, heap, free_job);
  return true;
}

}  // namespace pravik::shell
