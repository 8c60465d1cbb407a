// Threads that start-up leaves running beside the main loop (sweeps, warm-ups, device probes) and that
// the process waits for before it ends: static destructors must never run under a thread still using
// what they destroy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace pravik {

namespace detail {
void report_no_thread(std::string_view what, const std::system_error& e);
}  // namespace detail

// A thread for `f`, or nothing when none can be made (a memory or task limit): the failure is
// logged as "No thread could be made for <what>" and the caller carries on without it, instead of
// std::system_error ending the program. `f` is consumed either way.
template <class F>
std::optional<std::thread> try_start_thread(std::string_view what, F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    detail::report_no_thread(what, e);
    return std::nullopt;
  }
}

// As try_start_thread, the thread detached; false when none could be made.
template <class F>
bool try_detach_thread(std::string_view what, F&& f) {
  std::optional<std::thread> t = try_start_thread(what, std::forward<F>(f));
  if (!t) return false;
  t->detach();
  return true;
}

// Runs `job` on a thread of its own with a stack of `stack_bytes` and waits for it; false (logged
// under `what`, `job` not run) when the system refuses that thread. For work that needs a deeper
// stack than the calling thread has.
bool try_run_with_stack(std::string_view what, std::size_t stack_bytes, std::function<void()> job);

// How many more threads, up to `wanted`, the system lets this process make now: that many are
// started (small stacks, each waiting) and ended again before this returns. For a library that ends
// the whole process when it is refused a thread, asked before it starts.
int room_for_threads(int wanted);

// Runs `job` on a new thread that wait_for_tracked_threads waits for. Throws std::system_error, as
// std::thread does, when no thread can be made.
void start_tracked_thread(std::function<void()> job);
// As start_tracked_thread; false (logged under `what`) when no thread can be made.
bool try_start_tracked_thread(std::string_view what, std::function<void()> job);

// The pause of a tracked loop between its rounds: false, at once, when the process is ending (the
// loop then returns), true after `pause` otherwise.
bool sleep_unless_ending(std::chrono::milliseconds pause);

// True once the process has begun to end: for long work on a tracked thread that can stop early.
bool process_is_ending();

// For a tracked thread that waits on its own condition: `wake` is called (once, on the thread that
// ends the process) when the process is ending, to make it see that and return.
void on_process_ending(std::function<void()> wake);

// A tracked loop that belongs to an object the process may outlive (tests make and drop many): the
// process's end calls the loop's `stop` for as long as its owner has not let it go, and the owner's
// destructor, having told the loop to stop, waits for it through wait().
class TrackedLoop {
 public:
  TrackedLoop() = default;
  TrackedLoop(const TrackedLoop&) = delete;
  TrackedLoop& operator=(const TrackedLoop&) = delete;
  ~TrackedLoop() { wait(); }
  // Runs `body` on a tracked thread, once; `stop` must make it return soon. False (logged under
  // `what`) when no thread can be made; true when the loop runs or has run.
  bool start(std::string_view what, std::function<void()> body, std::function<void()> stop);
  // The process's end no longer calls `stop`; returns once the loop has returned (at once when it
  // never started).
  void wait();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::function<void()> stop;
    bool started = false;
    bool ended = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Tells the tracked loops that the process is ending, then waits at most `limit` for every tracked
// thread to finish; true when none runs any more.
bool wait_for_tracked_threads(std::chrono::milliseconds limit);

// Ends the process with `code`: after the tracked threads have finished, through exit; when they
// have not within `limit`, at once with _Exit, so that nothing is destroyed under them. The caller
// has saved what must be saved.
[[noreturn]] void end_process(int code, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace pravik
