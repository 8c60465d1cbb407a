// The engine's worker threads. A computation splits a node's work into chunks; the calling thread
// always works too, and waits at the end only for chunks already being run. A worker that is slow to
// wake (a busy machine) therefore never holds the others up: it finds no chunks left and goes back to
// sleep.
//
// The chunks are dealt out in as many contiguous parts as the job has threads, and each thread
// starts on a part of its own, the same one for the same worker in every job of that size, before
// it takes what is left of the others'. A decoder step reads the same weights in the same split
// every step, so each thread finds its rows in the cache of the core it ran on the step before: on a
// processor whose cache is split between core groups the weights of a small model stay in cache,
// where chunks claimed from one shared counter land on a different core each step and come from
// memory. Which thread runs a chunk never changes the chunks themselves.
//
// A graph step has hundreds of parallel nodes, so handing one out must cost next to nothing: the
// caller publishes its job in one of a fixed set of slots and rings the bell of each worker the job
// has a part for, a line of that worker's own that it spins on; the workers join through atomics
// alone, and the caller's join waits until no worker says it is inside the slot (each says so on a
// line of its own, so joining and leaving never queue on one shared counter). No lock is taken on
// that path. A worker the job has no part for is not rung and does not read the job: a pool of 15
// threads hands out a job of 4 at the cost of 4, where waking all 14 workers, 11 of them to find
// nothing to do, cost about what the threads saved. Only a worker that has spun for a while without
// work sleeps on the condition variable, and only a caller that rings a sleeping worker takes the
// mutex to wake it. Several threads may hand out jobs at once (two sessions decoding side by side,
// or a chunk that itself runs a parallel loop): each job has its own slot, and a caller that finds
// every slot taken runs its chunks alone.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ggml-cpu.h"
#include "internal.h"

namespace {

using tensor_internal::ChunkRef;

constexpr int kSlots = 64;  // one bit each in the pool's masks
constexpr int kMaxParts = 64;

// One thread's share of a job: chunk starts from `next` up to `end`, claimed front to back.
struct alignas(64) Part {
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> end{0};
};

// One published job. Every field is atomic: a worker may look at a slot while its owner refills it,
// and only trusts what it read once it has said it is inside and has seen the slot open.
struct alignas(64) Slot {
  // Odd while a job is open. A worker that has said it is inside and then sees it odd may use the
  // fields until it leaves; the owner closes the slot (makes it even) and then waits for every worker
  // inside to leave.
  std::atomic<uint64_t> seq{0};
  // The chunk's callable, kept on this line so that a joining worker finds it in the line it reads
  // anyway.
  std::atomic<void*> fn_object{nullptr};
  std::atomic<ChunkRef::Call> fn_call{nullptr};
  std::atomic<int64_t> chunk{1};
  std::atomic<int> parts{1};
  std::atomic<int> max_helpers{0};
  std::atomic<bool> failed{false};  // a chunk threw; the owner rethrows after the join
  // Workers that joined: counted only where any worker may join (a job of kMaxParts parts), as
  // home_part caps the others. Away from the fields the job's threads only read.
  alignas(64) std::atomic<int> helpers{0};
  Part part[kMaxParts];
};

// What an idle worker watches, on a line of its own: a caller that has a part for it writes its job's
// ring there (the slot's open sequence number times kSlots, plus the slot: never the same for two
// jobs), so that the worker learns of the job, and where it is, in one transfer.
struct alignas(64) Bell {
  std::atomic<uint64_t> ring{0};
  std::atomic<bool> sleeping{false};  // the worker may be waiting on the condition variable
};

// The slot a worker is inside (its index + 1; 0 for none), on a line of its own.
struct alignas(64) Inside {
  std::atomic<int> slot{0};
};

bool has_work(const Slot& s, int parts) {
  for (int p = 0; p < parts; ++p)
    if (s.part[p].next.load(std::memory_order_relaxed) < s.part[p].end.load(std::memory_order_relaxed))
      return true;
  return false;
}

// Runs the chunks of part `home`, then what is left of the others, until none is left. Exceptions
// never leave a thread: they are noted in the slot (the rest of its chunks are skipped).
void work_on(Slot& s, ChunkRef fn, int parts, int home, int64_t chunk) {
  for (int k = 0; k < parts; ++k) {
    Part& q = s.part[(home + k) % parts];
    const int64_t end = q.end.load(std::memory_order_relaxed);
    // A plain look first: an atomic add on every other part's counter would wait for each in turn
    // (each is a full barrier), where these reads overlap.
    if (k > 0 && q.next.load(std::memory_order_relaxed) >= end) continue;
    for (;;) {
      const int64_t begin = q.next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= end) break;
      try {
        fn(begin, std::min(end, begin + chunk));
      } catch (...) {
        s.failed.store(true, std::memory_order_relaxed);
        for (int p = 0; p < parts; ++p)
          s.part[p].next.store(s.part[p].end.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return;
      }
    }
  }
}

void pause_or_yield(int& spin) {
  if (spin++ < 1000) {
    __builtin_ia32_pause();
  } else {
    std::this_thread::yield();
  }
}

class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();  // never destroyed: workers may still sleep at exit
    return *pool;
  }

  void run(int n_threads, int64_t n, int64_t chunk, ChunkRef fn) {
    ensure_workers(n_threads - 1);
    const int i = claim_slot();
    if (i < 0) {
      // Every slot is taken: the same chunks, on this thread alone.
      for (int64_t begin = 0; begin < n; begin += chunk) fn(begin, std::min(n, begin + chunk));
      return;
    }
    Slot& s = slots_[i];
    const uint64_t bit = uint64_t{1} << i;
    // Whole chunks to each part, as evenly as they go; the last chunk may be short.
    const int64_t chunks = (n + chunk - 1) / chunk;
    const int parts = (int)std::min<int64_t>({n_threads, kMaxParts, chunks});
    for (int p = 0; p < parts; ++p) {
      s.part[p].next.store(chunks * p / parts * chunk, std::memory_order_relaxed);
      s.part[p].end.store(std::min(n, chunks * (p + 1) / parts * chunk), std::memory_order_relaxed);
    }
    s.fn_object.store(fn.object(), std::memory_order_relaxed);
    s.fn_call.store(fn.thunk(), std::memory_order_relaxed);
    s.chunk.store(chunk, std::memory_order_relaxed);
    s.parts.store(parts, std::memory_order_relaxed);
    s.max_helpers.store(n_threads - 1, std::memory_order_relaxed);
    s.failed.store(false, std::memory_order_relaxed);
    s.helpers.store(0, std::memory_order_relaxed);
    const uint64_t seq = s.seq.load(std::memory_order_relaxed) + 1;
    s.seq.store(seq, std::memory_order_release);
    open_.fetch_or(bit, std::memory_order_release);
    // The workers with a part: worker w starts on part w + 1 (home_part); a job of kMaxParts parts
    // lets in as many as it asked for.
    const int rung =
        std::min(parts < kMaxParts ? parts - 1 : n_threads - 1, n_workers_.load(std::memory_order_acquire));
    const uint64_t ring = seq * kSlots + (uint64_t)i;
    // The rings are ordered before the looks at the sleeping marks, as a sleeper marks itself before
    // its last look at its bell: by one fence after plain stores, whose transfers overlap (the
    // thread sanitizer knows no fences, so there each store is ordered on its own).
#if defined(__SANITIZE_THREAD__)
    for (int w = 0; w < rung; ++w) bells_[w].ring.store(ring, std::memory_order_seq_cst);
#else
    for (int w = 0; w < rung; ++w) bells_[w].ring.store(ring, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    bool asleep = false;
    for (int w = 0; w < rung; ++w) asleep |= bells_[w].sleeping.load(std::memory_order_relaxed);
    if (asleep) {
      // Taking the mutex orders this wake-up after a sleeper's last look at its bell.
      { std::lock_guard<std::mutex> lock(mutex_); }
      cv_.notify_all();
    }
    work_on(s, fn, parts, 0, chunk);
    open_.fetch_and(~bit, std::memory_order_relaxed);
    // Closing before reading the workers' marks (all sequentially consistent) means a worker either
    // is seen inside here or will see the slot closed and leave without touching the job. A worker
    // started after the count was read has not looked at the slot before it closed.
    s.seq.store(seq + 1, std::memory_order_seq_cst);
    const int started = started_.load(std::memory_order_seq_cst);
    for (int w = 0; w < started; ++w)
      for (int spin = 0; inside_[w].slot.load(std::memory_order_seq_cst) == i + 1;) pause_or_yield(spin);
    const bool failed = s.failed.load(std::memory_order_relaxed);
    // The next job from this thread most likely takes this slot again, and publishing it writes the
    // slot's lines, which the workers now hold: asked for here, they are back in this core's cache
    // while it runs the nodes in between, and the next publication need not wait for them.
    __builtin_prefetch(&s, 1);
    for (int p = 0; p < parts; ++p) __builtin_prefetch(&s.part[p], 1);
    busy_.fetch_and(~bit, std::memory_order_release);
    if (failed) throw std::runtime_error("a worker thread failed (out of memory?)");
  }

  // Ends and joins every worker, so their stacks and the memory they hold go back to the system; the
  // next job starts them again. Called when no model is left, with no job running.
  void release_workers() {
    std::lock_guard<std::mutex> spawn(spawn_mutex_);
    const int n = n_workers_.load();
    if (n == 0) return;
    stopping_.store(true, std::memory_order_seq_cst);
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
    for (int w = 0; w < n; ++w)
      if (threads_[w].joinable()) threads_[w].join();
    n_workers_.store(0);
    started_.store(0, std::memory_order_seq_cst);
    stopping_.store(false, std::memory_order_seq_cst);
  }

 private:
  // A free slot, now owned by the caller; -1 when all are taken.
  int claim_slot() {
    uint64_t busy = busy_.load(std::memory_order_relaxed);
    for (;;) {
      if (busy == ~uint64_t{0}) return -1;
      const int i = __builtin_ctzll(~busy);
      if (busy_.compare_exchange_weak(busy, busy | (uint64_t{1} << i), std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return i;
    }
  }

  // Whether worker `index` takes part in a job of `parts` parts, and on which part it starts.
  // Worker w starts on part w + 1 (the caller has part 0), and only those workers join: the same
  // threads then run the same rows in every job of that size, where letting any worker in would hand
  // part 1 to whichever of several came first. A job that asked for more threads than it could be
  // given parts lets every worker in.
  static bool home_part(int index, int parts, int& home) {
    if (parts <= 1) return false;
    if (index + 1 < parts) {
      home = index + 1;
      return true;
    }
    if (parts < kMaxParts) return false;
    home = 1 + index % (parts - 1);
    return true;
  }

  // Joins the job in slot i if it is open, has chunks left and room for this helper; true when it
  // ran in it. What is read before the worker says it is inside may belong to a job being replaced,
  // so it only decides whether to look closer, and is read again after.
  bool try_join(int i, int index) {
    Slot& s = slots_[i];
    Inside& mark = inside_[index];
    // Each line a joining worker goes on to need is asked for at once, so that their transfers from
    // the caller's core overlap instead of following one another: the part it starts on in a job of
    // fewer parts than kMaxParts (to be written, by its claims), its mark, and below, the caller's
    // callable. Hints only: a stale or wrong address costs a wasted fetch.
    if (index + 1 < kMaxParts) __builtin_prefetch(&s.part[index + 1], 1);
    __builtin_prefetch(&mark, 1);
    int home = 0;
    const int seen_parts = std::clamp(s.parts.load(std::memory_order_relaxed), 1, kMaxParts);
    if (!home_part(index, seen_parts, home)) return false;
    // The helpers are only counted in a job any worker may join (the others have a part each).
    if (seen_parts == kMaxParts &&
        s.helpers.load(std::memory_order_relaxed) >= s.max_helpers.load(std::memory_order_relaxed))
      return false;
    __builtin_prefetch(s.fn_object.load(std::memory_order_relaxed));
    // Its own part first: looking at every part's line would pull each from the thread working on it.
    if (s.part[home].next.load(std::memory_order_relaxed) >=
            s.part[home].end.load(std::memory_order_relaxed) &&
        !has_work(s, seen_parts))
      return false;
    mark.slot.store(i + 1, std::memory_order_seq_cst);
    bool joined = false;
    if ((s.seq.load(std::memory_order_seq_cst) & 1) != 0) {
      const int parts = s.parts.load(std::memory_order_relaxed);
      if (home_part(index, parts, home) &&
          (parts < kMaxParts || s.helpers.fetch_add(1, std::memory_order_relaxed) <
                                    s.max_helpers.load(std::memory_order_relaxed))) {
        work_on(
            s,
            ChunkRef(s.fn_object.load(std::memory_order_relaxed), s.fn_call.load(std::memory_order_relaxed)),
            parts, home, s.chunk.load(std::memory_order_relaxed));
        joined = true;
      }
    }
    mark.slot.store(0, std::memory_order_release);
    return joined;
  }

  // Helps the job in slot `first`, the one that rang it, then every other open job that takes it,
  // starting at a slot of its own so that workers spread over concurrent jobs (a bell keeps only
  // the last of several rings).
  void help(int index, int first) {
    try_join(first, index);
    const int start = index % kSlots;
    uint64_t open = open_.load(std::memory_order_acquire) & ~(uint64_t{1} << first);
    if (open == 0) return;
    open = (open >> start) | (start == 0 ? 0 : open << (kSlots - start));
    while (open != 0) {
      const int k = __builtin_ctzll(open);
      open &= open - 1;
      try_join((k + start) % kSlots, index);
    }
  }

  void ensure_workers(int n) {
    if (n <= n_workers_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(spawn_mutex_);
    while (n_workers_.load() < n && n_workers_.load() < GGML_MAX_N_THREADS) {
      const int index = n_workers_.load();
      // Counted before the thread exists, so that a caller's join looks at its mark.
      started_.store(index + 1, std::memory_order_seq_cst);
      try {
        threads_[index] = std::thread([this, index] { worker(index); });
      } catch (const std::system_error&) {
        // Fewer threads is slower, not wrong: the caller does the remaining work itself. Said once
        // until a thread can be made again, not at every job that asks for more.
        started_.store(index, std::memory_order_seq_cst);
        if (!refused_.exchange(true))
          tensor_internal::log_message(GGML_LOG_LEVEL_WARN,
                                       "tensor engine: the system refused more worker threads; going on with "
                                       "%d beside the caller\n",
                                       n_workers_.load());
        return;
      }
      refused_.store(false);
      n_workers_.fetch_add(1);
    }
  }

  void worker(int index) {
    // GEMM calls from this thread must not start a team of their own.
    omp_set_num_threads(1);
    Bell& bell = bells_[index];
    // The last ring it answered, read before looking at the slots: a job published later changes it.
    uint64_t seen = bell.ring.load(std::memory_order_acquire);
    for (;;) {
      if (stopping_.load(std::memory_order_acquire)) return;
      // Every open job was looked at once: a job it ran has no chunks left, and looking again
      // before something new is published would only pull the lines of the slot and its parts
      // from the caller as it closes the job.
      help(index, (int)(seen % kSlots));
      // Spin about a millisecond for the next job before sleeping: the nodes of a graph follow each
      // other within microseconds, and the host work between two decoder steps (reading the logits,
      // choosing a token) takes a few hundred. A worker that slept wakes late, and perhaps on
      // another core, away from the weights it read the step before. The clock is read now and
      // then, as a pause lasts from a few to some forty nanoseconds depending on the processor.
      // Past the first tens of microseconds the wait yields between looks: on a machine with more
      // runnable threads than cores a worker that only pauses keeps its core from the thread that
      // has the work (often the caller, whose next node it waits for), where a yield hands it over.
      bool changed = false;
      const auto start = std::chrono::steady_clock::now();
      const auto yield_from = start + std::chrono::microseconds(50);
      const auto spin_until = start + std::chrono::microseconds(1000);
      bool yielding = false;
      for (int spin = 1;; ++spin) {
        const uint64_t ring = bell.ring.load(std::memory_order_acquire);
        if (ring != seen || stopping_.load(std::memory_order_acquire)) {
          seen = ring;
          changed = true;
          break;
        }
        if (yielding) {
          std::this_thread::yield();
        } else {
          __builtin_ia32_pause();
        }
        if (spin % 64 == 0 || yielding) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= spin_until) break;
          yielding = now >= yield_from;
        }
      }
      if (changed) continue;
      bell.sleeping.store(true, std::memory_order_seq_cst);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] {
          return bell.ring.load(std::memory_order_seq_cst) != seen ||
                 stopping_.load(std::memory_order_seq_cst);
        });
      }
      bell.sleeping.store(false, std::memory_order_relaxed);
      seen = bell.ring.load(std::memory_order_acquire);
    }
  }

  Slot slots_[kSlots];
  Inside inside_[GGML_MAX_N_THREADS];
  Bell bells_[GGML_MAX_N_THREADS];
  // Slots with a job workers may join, for a worker rung by several jobs at once; written at every
  // job, so on a line of its own, away from the caller's other fields.
  alignas(64) std::atomic<uint64_t> open_{0};
  // release_workers is ending the workers: read at every look a spinning worker takes, written only
  // then.
  alignas(64) std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<uint64_t> busy_{0};  // slots owned by a caller
  std::atomic<int> n_workers_{0};
  std::atomic<bool> refused_{false};  // the last worker asked for was refused
  std::atomic<int> started_{0};       // workers whose marks a join looks at
  std::thread threads_[GGML_MAX_N_THREADS];
  std::mutex mutex_;
  std::mutex spawn_mutex_;
  std::condition_variable cv_;
};

}  // namespace

namespace tensor_internal {

void parallel_for(int n_threads, int64_t n, int64_t chunk, ChunkRef fn) {
  if (n <= 0) return;
  n_threads = (int)std::min<int64_t>(std::max(1, n_threads), n);
  if (n_threads <= 1) {
    fn(0, n);
    return;
  }
  Pool::get().run(n_threads, n, std::max<int64_t>(1, chunk), fn);
}

void parallel_for(int n_threads, int64_t n, ChunkRef fn) {
  // Several chunks per thread, so a late or slow thread leaves less imbalance.
  const int64_t threads = std::clamp<int64_t>(n_threads, 1, std::max<int64_t>(1, n));
  parallel_for(n_threads, n, n / (threads * 4), fn);
}

void release_workers() {
  Pool::get().release_workers();
}

}  // namespace tensor_internal

void ggml_cpu_release_workers(void) {
  tensor_internal::release_workers();
}
