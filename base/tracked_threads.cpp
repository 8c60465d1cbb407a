// A count of running tracked threads under a mutex that outlives every static destructor.
#include "base/tracked_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace pravik {

namespace detail {
void report_no_thread(std::string_view what, const std::system_error& e) {
  log::error(log::app_target<"threads">, "No thread could be made for {}: {}", what, e.what());
}
}  // namespace detail
namespace {

struct Tracker {
  std::mutex mutex;
  std::condition_variable done;
  std::condition_variable wake;  // the loops' pauses
  bool ending = false;
  std::vector<std::function<void()>> wakers;
  int running = 0;
  std::multiset<std::string> names;  // of the running threads, for the quit's report
};

Tracker& tracker() {
  static Tracker* t = new Tracker();  // never destroyed: a thread may finish during exit
  return *t;
}

}  // namespace

namespace {
void start_named(std::string_view what, std::function<void()> job) {
  Tracker& t = tracker();
  std::string name(what);
  {
    std::lock_guard lock(t.mutex);
    ++t.running;
    t.names.insert(name);
  }
  try {
    std::thread([job = std::move(job), name] {
      try {
        job();
      } catch (...) {
        // A tracked job reports its own failures; nothing may leave the thread.
      }
      Tracker& own = tracker();
      std::lock_guard lock(own.mutex);
      --own.running;
      own.names.erase(own.names.find(name));
      own.done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(t.mutex);
    --t.running;
    t.names.erase(t.names.find(name));
    throw;
  }
}
}  // namespace

void start_tracked_thread(std::function<void()> job) {
  start_named("a thread", std::move(job));
}

bool try_run_with_stack(std::string_view what, std::size_t stack_bytes, std::function<void()> job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int r = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  if (r == 0)
    r = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
          try {
            (*static_cast<std::function<void()>*>(p))();
          } catch (...) {
            // The job reports its own failures; nothing may leave the thread.
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    detail::report_no_thread(what, std::system_error(r, std::generic_category()));
    return false;
  }
  pthread_join(t, nullptr);
  return true;
}

int room_for_threads(int wanted) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable open;
    bool released = false;
  } gate;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  std::vector<pthread_t> made;
  made.reserve(static_cast<size_t>(wanted > 0 ? wanted : 0));
  // Each one waits, so that all of them count against the limit at once.
  const auto wait_at_gate = [](void* p) -> void* {
    Gate& g = *static_cast<Gate*>(p);
    std::unique_lock lock(g.mutex);
    g.open.wait(lock, [&g] { return g.released; });
    return nullptr;
  };
  for (int i = 0; i < wanted; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, wait_at_gate, &gate) != 0) break;
    made.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::lock_guard lock(gate.mutex);
    gate.released = true;
  }
  gate.open.notify_all();
  for (pthread_t t : made) pthread_join(t, nullptr);
  return static_cast<int>(made.size());
}

bool try_start_tracked_thread(std::string_view what, std::function<void()> job) {
  try {
    start_named(what, std::move(job));
    return true;
  } catch (const std::system_error& e) {
    detail::report_no_thread(what, e);
    return false;
  }
}

bool TrackedLoop::start(std::string_view what, std::function<void()> body, std::function<void()> stop) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return true;
    state_->started = true;
    state_->stop = std::move(stop);
  }
  // Under the state's lock, so the owner's wait() cannot return (and the owner go) during the call.
  on_process_ending([s = state_] {
    std::lock_guard lock(s->mutex);
    if (s->stop) s->stop();
  });
  const bool made = try_start_tracked_thread(what, [s = state_, body = std::move(body)] {
    body();
    std::lock_guard lock(s->mutex);
    s->ended = true;
    s->done.notify_all();
  });
  if (!made) {
    std::lock_guard lock(state_->mutex);
    state_->started = false;
    state_->stop = nullptr;
  }
  return made;
}

void TrackedLoop::wait() {
  std::unique_lock lock(state_->mutex);
  state_->stop = nullptr;
  state_->done.wait(lock, [&] { return !state_->started || state_->ended; });
}

bool sleep_unless_ending(std::chrono::milliseconds pause) {
  Tracker& t = tracker();
  std::unique_lock lock(t.mutex);
  return !t.wake.wait_for(lock, pause, [&] { return t.ending; });
}

bool process_is_ending() {
  Tracker& t = tracker();
  std::lock_guard lock(t.mutex);
  return t.ending;
}

void on_process_ending(std::function<void()> wake) {
  Tracker& t = tracker();
  std::lock_guard lock(t.mutex);
  t.wakers.push_back(std::move(wake));
}

bool wait_for_tracked_threads(std::chrono::milliseconds limit) {
  Tracker& t = tracker();
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(t.mutex);
    t.ending = true;
    wakers.swap(t.wakers);
  }
  t.wake.notify_all();
  // Called unlocked: each takes its own thread's lock.
  for (auto& wake : wakers) wake();
  std::unique_lock lock(t.mutex);
  if (t.done.wait_for(lock, limit, [&] { return t.running == 0; })) return true;
  std::string names;
  for (const std::string& n : t.names) names += (names.empty() ? "" : ", ") + n;
  log::error(log::app_target<"threads">,
             "{} thread(s) had not ended {} ms after the process began to end ({}); it ends without them.",
             t.running, limit.count(), names);
  return false;
}

void end_process(int code, std::chrono::milliseconds limit) {
  std::fflush(nullptr);
  if (wait_for_tracked_threads(limit)) std::exit(code);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace pravik
