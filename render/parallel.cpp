// The shared row workers; see parallel.h.
#include "render/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/tracked_threads.h"

namespace pravik::render {
namespace {

// One parallel_rows call: its runs are claimed one at a time by whoever is free. Workers touch a
// batch only under the pool's lock, so the caller may return as soon as it sees every run done.
struct Batch {
  const std::function<void(int, int)>* body = nullptr;
  int n = 0, parts = 0, step = 0;
  int next = 0, done = 0;
  std::condition_variable finished;
};

class Pool {
 public:
  static Pool& get() {
    // Never destroyed: workers may still sleep on the lock while the process exits.
    static Pool* pool = new Pool;
    return *pool;
  }

  int width() const { return int(workers_.size()) + 1; }

  void run(Batch& b) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(&b);
    }
    wake_.notify_all();
    for (;;) {
      int part;
      {
        std::lock_guard guard(lock_);
        if (b.next >= b.parts) {
          drop(&b);
          break;
        }
        part = b.next++;
      }
      work(b, part);
      finish(b);
    }
    std::unique_lock guard(lock_);
    b.finished.wait(guard, [&] { return b.done == b.parts; });
  }

 private:
  Pool() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // As many as the system gives: fewer rows at once, never a refusal that ends the program.
    for (unsigned i = 1; i < cores; ++i) {
      auto t = try_start_thread("the picture's row workers", [this] {
        pthread_setname_np(pthread_self(), "render-rows");
        loop();
      });
      if (!t) break;
      workers_.push_back(std::move(*t));
    }
    for (auto& w : workers_) w.detach();  // checked thread
  }

  static void work(Batch& b, int part) {
    int first = part * b.step, last = std::min(first + b.step, b.n);
    if (first < last) (*b.body)(first, last);
  }

  void finish(Batch& b) {
    std::lock_guard guard(lock_);
    if (++b.done == b.parts) b.finished.notify_all();
  }

  void drop(Batch* b) {
    auto it = std::find(queue_.begin(), queue_.end(), b);
    if (it != queue_.end()) queue_.erase(it);
  }

  void loop() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return !queue_.empty(); });
      Batch* b = queue_.front();
      if (b->next >= b->parts) {
        queue_.pop_front();
        continue;
      }
      int part = b->next++;
      if (b->next >= b->parts) queue_.pop_front();
      guard.unlock();
      work(*b, part);
      guard.lock();
      if (++b->done == b->parts) b->finished.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Batch*> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace

int parallel_width() {
  return Pool::get().width();
}

void parallel_rows(int n, const std::function<void(int, int)>& body, int min_rows) {
  if (n <= 0) return;
  int parts = std::min(parallel_width(), std::max(n / std::max(min_rows, 1), 1));
  if (parts <= 1) {
    body(0, n);
    return;
  }
  Batch b;
  b.body = &body;
  b.n = n;
  b.step = (n + parts - 1) / parts;
  b.parts = (n + b.step - 1) / b.step;
  Pool::get().run(b);
}

}  // namespace pravik::render
