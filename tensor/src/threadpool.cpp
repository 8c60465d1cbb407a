// The engine's worker threads. A computation splits a node's work into chunks that threads claim
// from a shared counter; the calling thread always works too, and waits at the end only for chunks
// already being run. A worker that is slow to wake (a busy machine) therefore never holds the others
// up: it finds no chunks left and goes back to sleep. Workers spin briefly between jobs so that the
// nodes of a graph, which follow each other closely, do not each pay a wake-up.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

struct Job {
  const std::function<void(int64_t, int64_t)>* fn;
  int64_t n;
  int64_t chunk;
  int max_helpers;
  std::atomic<int64_t> next{0};
  std::atomic<int> helpers{0};      // workers that joined
  std::atomic<int> active{0};       // workers inside the job
  std::atomic<bool> failed{false};  // a chunk threw; the caller rethrows after the join
};

class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();  // never destroyed: workers may still sleep at exit
    return *pool;
  }

  void run(int n_threads, int64_t n, int64_t chunk, const std::function<void(int64_t, int64_t)>& fn) {
    Job job;
    job.fn = &fn;
    job.n = n;
    job.chunk = chunk;
    job.max_helpers = n_threads - 1;
    ensure_workers(n_threads - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
      generation_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    work_on(job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    // Only workers already inside can still be running a chunk.
    for (int spin = 0; job.active.load(std::memory_order_acquire) != 0; ++spin) {
      if (spin < 1000) {
        __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
    if (job.failed.load()) throw std::runtime_error("a worker thread failed (out of memory?)");
  }

 private:
  // Exceptions never leave a thread: they are noted in the job (the rest of its chunks are skipped).
  static void work_on(Job& job) {
    for (;;) {
      const int64_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
      if (begin >= job.n) return;
      try {
        (*job.fn)(begin, std::min(job.n, begin + job.chunk));
      } catch (...) {
        job.failed.store(true);
        job.next.store(job.n);
      }
    }
  }

  void ensure_workers(int n) {
    if (n <= n_workers_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(spawn_mutex_);
    while (n_workers_.load() < n && n_workers_.load() < GGML_MAX_N_THREADS) {
      try {
        std::thread([this] { worker(); }).detach();
      } catch (const std::system_error&) {
        // Fewer threads is slower, not wrong: the caller does the remaining work itself.
        tensor_internal::log_message(GGML_LOG_LEVEL_WARN,
                                     "tensor engine: cannot start more worker threads (%d running)\n",
                                     n_workers_.load());
        return;
      }
      n_workers_.fetch_add(1);
    }
  }

  // Takes a job that still has chunks and room for a helper; the caller holds mutex_.
  Job* find_job() {
    for (Job* j : jobs_) {
      if (j->next.load(std::memory_order_relaxed) < j->n &&
          j->helpers.load(std::memory_order_relaxed) < j->max_helpers) {
        j->helpers.fetch_add(1);
        j->active.fetch_add(1);
        return j;
      }
    }
    return nullptr;
  }

  void worker() {
    // GEMM calls from this thread must not start a team of their own.
    omp_set_num_threads(1);
    uint64_t seen = 0;
    for (;;) {
      // Spin a little for the next node's job before sleeping.
      for (int spin = 0; spin < 4000 && generation_.load(std::memory_order_acquire) == seen; ++spin) {
        __builtin_ia32_pause();
      }
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] {
          job = find_job();
          return job != nullptr || generation_.load() != seen;
        });
        seen = generation_.load();
        if (!job) job = find_job();
      }
      while (job) {
        work_on(*job);
        job->active.fetch_sub(1, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex_);
        job = find_job();
      }
    }
  }

  std::mutex mutex_;
  std::mutex spawn_mutex_;
  std::condition_variable cv_;
  std::vector<Job*> jobs_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> n_workers_{0};
};

}  // namespace

namespace tensor_internal {

void parallel_for(int n_threads, int64_t n, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  n_threads = (int)std::min<int64_t>(std::max(1, n_threads), n);
  if (n_threads <= 1) {
    fn(0, n);
    return;
  }
  // Several chunks per thread, so a late or slow thread leaves less imbalance.
  const int64_t chunk = std::max<int64_t>(1, n / ((int64_t)n_threads * 4));
  Pool::get().run(n_threads, n, chunk, fn);
}

}  // namespace tensor_internal
