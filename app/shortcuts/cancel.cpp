// The cancel shortcut's operations and task bodies.
#include "app/shortcuts/cancel.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/settings/settings.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/hooks.h"
#include "app/shortcuts/secure_input.h"
#include "app/shortcuts/shell_backend.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::shortcuts {
namespace {

constexpr std::string_view kVakroTarget = log::app_target<"shortcut::vakro_keys">;
constexpr std::string_view kShellTarget = log::app_target<"shortcut::shell_shortcuts">;

std::atomic<std::uint64_t> g_generation{0};
std::mutex g_cancel_lock;

// One named worker thread that runs the cancel tasks in the order they were queued.
class SerialTasks {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
      if (auto t = try_start_thread("the cancel key", [this] { run(); })) thread_ = std::move(*t);
    }
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "cancel-key");
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  std::thread thread_;
};

SerialTasks& tasks() {
  static SerialTasks* t = new SerialTasks();  // its thread lives as long as the process
  return *t;
}

bool held_by_screen_recording() {
  const ShortcutHooks h = shortcut_hooks();
  return h.cancel_held_by_screen_recording && h.cancel_held_by_screen_recording();
}

void register_cancel_task(std::uint64_t generation) {
  std::lock_guard lock(g_cancel_lock);
  if (g_generation.load() != generation) return;  // a later register or unregister superseded this one
  auto b = cancel_binding();
  if (!b) return;
  if (settings::load_settings().keyboard_implementation == settings::KeyboardImplementation::vakro_keys) {
    auto state = vakro_keys_state();
    if (!state) return;
    if (Status st = register_vakro_keys_shortcut(*state, *b); !st)
      log::error(kVakroTarget, "Failed to register cancel shortcut: {}", st.message());
  } else if (Status st = register_shell_shortcut(*b); !st) {
    log::error(kShellTarget, "Failed to register cancel shortcut: {}", st.message());
  }
}

void unregister_cancel_task() {
  std::lock_guard lock(g_cancel_lock);
  auto b = cancel_binding();
  if (!b) return;
  if (settings::load_settings().keyboard_implementation == settings::KeyboardImplementation::vakro_keys) {
    if (auto state = vakro_keys_state()) (void)unregister_vakro_keys_shortcut(*state, b->id);
  } else {
    (void)unregister_shell_shortcut(*b);
  }
}

}  // namespace

std::uint64_t cancel_shortcut_generation() {
  return g_generation.load();
}

void wait_for_cancel_tasks() {
  tasks().wait_idle();
}

std::optional<settings::ShortcutBinding> cancel_binding() {
  auto bindings = settings::load_settings().bindings;
  auto it = bindings.find(kCancelId);
  if (it == bindings.end()) return std::nullopt;
  return it->second;
}

void register_cancel_shortcut() {
  if (held_by_screen_recording()) return;
  auto& si = secure_input_state();
  si.cancel_active.store(true, std::memory_order_release);
  if (si.sustained.load(std::memory_order_acquire)) resync_secure_input();
  const std::uint64_t generation = g_generation.fetch_add(1) + 1;
  tasks().post([generation] { register_cancel_task(generation); });
}

void unregister_cancel_shortcut() {
  if (held_by_screen_recording()) return;
  auto& si = secure_input_state();
  si.cancel_active.store(false, std::memory_order_release);
  if (si.sustained.load(std::memory_order_acquire)) resync_secure_input();
  g_generation.fetch_add(1);
  tasks().post([] { unregister_cancel_task(); });
}

}  // namespace pravik::shortcuts
