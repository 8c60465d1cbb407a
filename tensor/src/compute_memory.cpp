// The blocks of a run's compute memory and the hold that keeps them for a coming run (see
// tensor-memory.h). Every block a run maps (backend.cpp's buffers, linalg.cpp's rooms) is taken here
// and given back here. Without a hold a take maps fresh memory and a give unmaps it, as before; with
// one, a take is served from the blocks prepared for it or given back earlier in the hold, and a give
// keeps the block. A block served again is cleared first, so a run always sees zeroed memory, as it
// does from the system.
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "tensor-memory.h"

namespace tensor_internal {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr int kKinds = 3;
// Names whose last sizes are kept: a few models a user switches between.
constexpr size_t kKeptPlans = 8;
// Faulted in this much at a time, so that a release stops the preparation soon.
constexpr size_t kPrepareStep = size_t{4} << 20;
// Events kept of a hold (a live preview's steps take and give for as long as the recording runs).
constexpr size_t kKeptEvents = 4096;

struct Shape {
  size_t bytes;
  BlockKind kind;
  long ordinal;  // the take of its kind it is for
};

struct Ready {
  void* p;
  size_t bytes;
  BlockKind kind;
  bool dirty;    // given back by a run (cleared before it is served again)
  long ordinal;  // the take of its kind it was prepared for, or -1
};

// A take or a give under the hold, in order: what the next hold under the name prepares.
struct Event {
  void* p;
  size_t bytes;
  BlockKind kind;
  long ordinal;  // a take's, among the takes of its kind
  bool give;
};

void* map_kind(size_t bytes, BlockKind kind) {
  return kind == BlockKind::huge_buffer ? map_block(bytes, kHugePage, true) : map_block(bytes, kPage, false);
}

// Faults in [p, p + bytes) for writing; the pages stay zero.
void fault_in(char* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Older kernels: a write of zero to each page, before any run can see the block.
  for (size_t off = 0; off < bytes; off += kPage) static_cast<volatile char*>(p)[off] = 0;
}

class Pool {
 public:
  void* take(size_t bytes, BlockKind kind) {
    {
      std::unique_lock lock(mutex_);
      if (held_) {
        const int k = static_cast<int>(kind);
        const long ordinal = takes_of_[k]++;
        void* p = serve(bytes, kind, ordinal, lock);
        if (p == nullptr) p = map_kind(bytes, kind), fresh_maps_++;
        if (p == nullptr) {
          takes_of_[k]--;
          return nullptr;
        }
        try {
          if (events_.size() < kKeptEvents) events_.push_back({p, bytes, kind, ordinal, false});
        } catch (const std::bad_alloc&) {
          // Served all the same, only left out of the next hold's plan.
        }
        return p;
      }
    }
    fresh_maps_++;
    return map_kind(bytes, kind);
  }

  void give(void* p, size_t bytes, BlockKind kind) {
    if (p == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        try {
          if (events_.size() < kKeptEvents) events_.push_back({p, bytes, kind, -1, true});
          // Kept only where the last run took a block of this size again after such a give (all of
          // them on a hold with nothing known yet): the others would only raise the run's peak.
          auto again = std::find_if(again_.begin(), again_.end(),
                                    [&](const Shape& a) { return a.kind == kind && a.bytes == bytes; });
          if (keep_all_ || again != again_.end()) {
            if (again != again_.end()) again_.erase(again);
            ready_.push_back({p, bytes, kind, true, -1});
            ready_bytes_ += bytes;
            return;
          }
        } catch (const std::bad_alloc&) {
          // Not kept: unmapped below.
        }
      }
    }
    unmap_block(p, bytes);
  }

  void forget(void* p) {
    std::lock_guard lock(mutex_);
    for (size_t i = events_.size(); i-- > 0;) {
      if (events_[i].p != p || events_[i].give) continue;
      takes_of_[static_cast<int>(events_[i].kind)]--;
      events_.erase(events_.begin() + static_cast<long>(i));
      return;
    }
  }

  void hold(const char* name) {
    const std::string key = name ? name : "";
    {
      std::lock_guard lock(mutex_);
      if (held_ && key == name_) return;
    }
    release();
    std::lock_guard lock(mutex_);
    held_ = true;
    name_ = key;
    // oneDNN's products take and free scratch of 250-800 KB at each call on every worker; mapped, a
    // run of Parakeet Unified with the AVX2 kernels faulted 30 000 pages of it anew (188 ms from the
    // stop; 154 ms from the heap). From the heap for the hold, given back to the system at its end.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBytes));
    generation_++;
    std::fill(std::begin(takes_of_), std::end(takes_of_), 0);
    events_.clear();
    plan_.clear();
    planned_bytes_ = 0;
    keep_all_ = true;
    again_.clear();
    if (auto it = plans_.find(key); it != plans_.end()) {
      plan_ = it->second.shapes;
      again_ = it->second.again;
      keep_all_ = false;
      for (const Shape& s : plan_) planned_bytes_ += s.bytes;
    }
  }

  size_t prepare() {
    std::vector<Shape> plan;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (!held_ || preparing_) return 0;
      preparing_ = true;
      plan = plan_;
      generation = generation_;
    }
    size_t prepared = 0;
    for (const Shape& s : plan) {
      const long ordinal = s.ordinal;
      if (!still(generation)) break;
      char* p = static_cast<char*>(map_kind(s.bytes, s.kind));
      if (p == nullptr) break;
      bool whole = true;
      for (size_t off = 0; off < s.bytes; off += kPrepareStep) {
        if (!still(generation)) {
          whole = false;
          break;
        }
        fault_in(p + off, std::min(kPrepareStep, s.bytes - off));
      }
      std::unique_lock lock(mutex_);
      if (!whole || !held_ || generation_ != generation) {
        lock.unlock();
        unmap_block(p, s.bytes);
        break;
      }
      // A take of this ordinal that came before the block was ready mapped its own.
      try {
        ready_.push_back(
            {p, s.bytes, s.kind, false, ordinal < takes_of_[static_cast<int>(s.kind)] ? -1 : ordinal});
      } catch (const std::bad_alloc&) {
        lock.unlock();
        unmap_block(p, s.bytes);
        break;
      }
      ready_bytes_ += s.bytes;
      prepared += s.bytes;
    }
    std::lock_guard lock(mutex_);
    preparing_ = false;
    prepared_.notify_all();
    return prepared;
  }

  void release() {
    std::vector<Ready> drop;
    {
      std::unique_lock lock(mutex_);
      if (!held_) return;
      held_ = false;
      generation_++;
      // The preparation stops within one step; waiting keeps what it maps from outliving the hold.
      prepared_.wait(lock, [this] { return !preparing_; });
      if (!name_.empty() && !events_.empty()) try {
          Plan& plan = plans_[name_];
          plan_of(events_, plan);
          plan.used = ++plan_clock_;
          while (plans_.size() > kKeptPlans) {
            auto oldest = plans_.begin();
            for (auto it = plans_.begin(); it != plans_.end(); ++it)
              if (it->second.used < oldest->second.used) oldest = it;
            plans_.erase(oldest);
          }
        } catch (const std::bad_alloc&) {
          plans_.erase(name_);  // the next hold prepares nothing rather than a part
        }
      events_.clear();
      plan_.clear();
      again_.clear();
      planned_bytes_ = 0;
      drop.swap(ready_);
      ready_bytes_ = 0;
    }
    for (const Ready& r : drop) unmap_block(r.p, r.bytes);
    mallopt(M_MMAP_THRESHOLD, kHeapMappingBytes);
    malloc_trim(0);
  }

  tensor::ComputeMemoryStats stats() {
    std::lock_guard lock(mutex_);
    tensor::ComputeMemoryStats s;
    s.fresh_maps = fresh_maps_.load();
    s.prepared_taken = prepared_taken_;
    s.reused_taken = reused_taken_;
    s.ready_bytes = ready_bytes_;
    s.planned_bytes = planned_bytes_;
    s.held = held_;
    return s;
  }

 private:
  struct Plan {
    std::vector<Shape> shapes;  // prepared before the run
    std::vector<Shape> again;   // served by a block the run gave back earlier
    uint64_t used = 0;
  };

  // The blocks to prepare for a hold's events: one for each take, except a take that a block of its
  // size given back earlier in the hold serves again (cleared then; preparing it too would hold both
  // at once, the run's peak the sum of all it ever asked for).
  static void plan_of(const std::vector<Event>& events, Plan& plan) {
    std::vector<Shape>& shapes = plan.shapes;
    shapes.clear();
    plan.again.clear();
    std::vector<Shape> given;
    for (const Event& e : events) {
      if (e.give) {
        given.push_back({e.bytes, e.kind, -1});
        continue;
      }
      auto again = std::find_if(given.begin(), given.end(),
                                [&](const Shape& g) { return g.kind == e.kind && g.bytes == e.bytes; });
      if (again != given.end()) {
        plan.again.push_back(*again);
        given.erase(again);
        continue;
      }
      shapes.push_back({e.bytes, e.kind, e.ordinal});
    }
  }

  bool still(uint64_t generation) {
    std::lock_guard lock(mutex_);
    return held_ && generation_ == generation;
  }

  // A block for a take under the hold, or null: first the one prepared for this take (the run before
  // asked in the same order; a graph that grows with the audio asks for more, and the block grows
  // keeping its faulted pages), then one of the same size given back earlier, then any of that size.
  void* serve(size_t bytes, BlockKind kind, long ordinal, std::unique_lock<std::mutex>& lock) {
    long at = -1;
    for (size_t i = 0; i < ready_.size(); ++i) {
      const Ready& r = ready_[i];
      if (r.kind == kind && r.ordinal == ordinal && !r.dirty && r.bytes <= 2 * bytes &&
          bytes <= 2 * r.bytes) {
        at = static_cast<long>(i);
        break;
      }
    }
    for (int pass = 0; at < 0 && pass < 2; ++pass) {
      for (size_t i = 0; i < ready_.size(); ++i) {
        const Ready& r = ready_[i];
        if (r.kind == kind && r.bytes == bytes && r.dirty == (pass == 0)) {
          at = static_cast<long>(i);
          break;
        }
      }
    }
    if (at < 0) return nullptr;
    Ready r = ready_[static_cast<size_t>(at)];
    ready_.erase(ready_.begin() + at);
    ready_bytes_ -= r.bytes;
    if (r.dirty)
      reused_taken_++;
    else
      prepared_taken_++;
    lock.unlock();
    void* p = r.p;
    if (r.bytes != bytes) p = resize(r, bytes);
    if (p != nullptr && r.dirty) std::memset(p, 0, bytes);
    lock.lock();
    return p;
  }

  // r's block at `bytes`: cut in place, or grown where it may move (rooms and small buffers; a huge
  // buffer must keep its 2 MiB start, so it is mapped anew instead). Null when that fails; r's block
  // is then given back.
  static void* resize(const Ready& r, size_t bytes) {
    const int flags = r.kind == BlockKind::huge_buffer || bytes < r.bytes ? 0 : MREMAP_MAYMOVE;
    void* p = mremap(r.p, r.bytes, bytes, flags);
    if (p != MAP_FAILED) return p;
    unmap_block(r.p, r.bytes);
    return map_kind(bytes, r.kind);
  }

  std::mutex mutex_;
  std::condition_variable prepared_;
  bool held_ = false;
  bool preparing_ = false;
  uint64_t generation_ = 0;
  std::string name_;
  std::vector<Shape> plan_;
  std::vector<Shape> again_;  // gives the hold's plan expects to serve again
  bool keep_all_ = true;
  size_t planned_bytes_ = 0;
  std::vector<Ready> ready_;
  size_t ready_bytes_ = 0;
  std::vector<Event> events_;
  long takes_of_[kKinds] = {0, 0, 0};
  std::unordered_map<std::string, Plan> plans_;
  uint64_t plan_clock_ = 0;
  std::atomic<uint64_t> fresh_maps_{0};
  uint64_t prepared_taken_ = 0, reused_taken_ = 0;
};

// Never destroyed: a run's thread may give its rooms back while the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void* take_block(size_t bytes, BlockKind kind) {
  return pool().take(bytes, kind);
}

void give_block(void* p, size_t bytes, BlockKind kind) {
  pool().give(p, bytes, kind);
}

void forget_block(void* p) {
  pool().forget(p);
}

void* map_room(size_t size, size_t* mapped) {
  *mapped = 0;
  const size_t bytes = align_up(std::max<size_t>(size, 1), kPage);
  void* p = take_block(bytes, BlockKind::room);
  if (p) *mapped = bytes;
  return p;
}

void give_room(void* p, size_t mapped) {
  give_block(p, mapped, BlockKind::room);
}

}  // namespace tensor_internal

namespace tensor {

void hold_compute_memory(const char* name) {
  tensor_internal::pool().hold(name);
}

size_t prepare_compute_memory() {
  return tensor_internal::pool().prepare();
}

void release_compute_memory() {
  tensor_internal::pool().release();
}

ComputeMemoryStats compute_memory_stats() {
  return tensor_internal::pool().stats();
}

}  // namespace tensor
