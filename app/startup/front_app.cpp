// Front-application tracking (see front_app.h). The questions about this application's own windows
// go to the main thread; the worker threads only wait on their answers, at most 5 seconds each.
#include "app/startup/front_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/startup/main_window.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::front_app">;
constexpr auto kAnswerDeadline = std::chrono::seconds(5);

std::mutex g_mutex;
std::shared_ptr<platform::front_app::FrontApp> g_source;
bool g_opened = false;

std::shared_ptr<platform::front_app::FrontApp> source() {
  std::lock_guard l(g_mutex);
  if (!g_source && !g_opened) {
    g_opened = true;
    g_source = platform::front_app::open_x11();
  }
  return g_source;
}

// Main thread: any window of this application holds the keyboard focus.
bool active_on_main() {
  shell::Shell* s = shell::Shell::current();
  if (!s) return false;
  for (const auto& label : s->window_labels()) {
    GtkWidget* w = s->native_window(label);
    if (w && gtk_window_is_active(GTK_WINDOW(w))) return true;
  }
  return false;
}

}  // namespace

void set_front_app_source(std::shared_ptr<platform::front_app::FrontApp> src) {
  std::lock_guard l(g_mutex);
  g_source = std::move(src);
  g_opened = true;
}

std::optional<int32_t> front_app_pid() {
  auto src = source();
  if (!src) return std::nullopt;
  auto pid = src->active_pid();
  if (!pid || *pid < 1 || *pid == static_cast<int32_t>(::getpid())) return std::nullopt;
  return pid;
}

bool app_is_active() {
  return shell::run_on_main<bool>(active_on_main, kAnswerDeadline).value_or(false);
}

bool give_front_back(int32_t pid) {
  auto src = source();
  if (!src) return false;
  return shell::run_on_main<bool>([src, pid] { return active_on_main() && src->activate(pid); },
                                  kAnswerDeadline)
      .value_or(false);
}

void hide_main_over_other_app(const std::string& new_label) {
  const bool active = active_on_main();
  shell::Shell* s = shell::Shell::current();
  if (s && s->has_window(kMainLabel) && new_label != kMainLabel && !active) {
    GtkWidget* w = s->native_window(kMainLabel);
    auto visible = s->is_visible(kMainLabel);
    GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
    const bool minimised = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    if (visible.ok() && *visible && !minimised) {
      (void)s->hide(kMainLabel);
      log::info(kTarget, "The main window was hidden as {} opened over another app", new_label);
    }
  }
  (void)shell::post_to_main([new_label] {
    if (shell::Shell* sh = shell::Shell::current()) (void)sh->focus(new_label);
  });
}

void give_front_back_then(std::optional<int32_t> pid, std::function<void()> follow_up) {
  // Without a thread the follow-up runs without giving the front back.
  auto job = [pid, follow_up] {
    if (pid && give_front_back(*pid)) {
      const auto start = std::chrono::steady_clock::now();
      while (app_is_active() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      log::debug(kTarget, "Gave the front back to pid {} in {} ms", *pid, ms);
    }
    if (follow_up) (void)shell::post_to_main(follow_up);
  };
  if (!try_detach_thread("giving the front back", job) && follow_up) (void)shell::post_to_main(follow_up);
}

}  // namespace pravik::startup
