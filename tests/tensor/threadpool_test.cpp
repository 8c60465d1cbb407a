// The engine's parallel loop: every index run exactly once whatever the thread count, the same
// chunks every time, chunks of a size asked for, work done by the workers visible to the caller on return,
// thousands of short loops in a row (the nodes of a graph), a chunk that stalls while the rest of the loop,
// its own thread's share too, is run by the others, loops handed out by several threads at once (more of them
// than the pool has job slots) and from inside a chunk, and a throwing chunk reported to the caller
// without breaking the next loop. A loop of few threads in a large pool keeps only those busy, and
// wakes sleeping workers. Released workers end and come back for the next loop. A small
// decoder step runs on the calling thread alone, and a graph of products of many rows takes the
// threads its work pays for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "test_util.h"

namespace {

using tensor_internal::parallel_for;
using tensor_test::Harness;
using tensor_test::Host;
using tensor_test::random_host;
using Chunks = std::vector<std::pair<int64_t, int64_t>>;

// Runs one loop (in chunks of `chunk` indices when it is not negative); returns false (with a test
// failure) unless every index ran exactly once.
bool covers_once(int threads, int64_t n, Chunks* chunks = nullptr, int64_t chunk = -1) {
  std::unique_ptr<std::atomic<int>[]> hits(new std::atomic<int>[(size_t)std::max<int64_t>(n, 1)]);
  for (int64_t i = 0; i < n; ++i) hits[(size_t)i] = 0;
  std::mutex m;
  auto fn = [&](int64_t b, int64_t e) {
    EXPECT_LE(0, b);
    EXPECT_LT(b, e);
    EXPECT_LE(e, n);
    for (int64_t i = b; i < e; ++i) hits[(size_t)i].fetch_add(1, std::memory_order_relaxed);
    if (chunks) {
      std::lock_guard<std::mutex> lock(m);
      chunks->emplace_back(b, e);
    }
  };
  if (chunk < 0) {
    parallel_for(threads, n, fn);
  } else {
    parallel_for(threads, n, chunk, fn);
  }
  for (int64_t i = 0; i < n; ++i) {
    if (hits[(size_t)i].load() != 1) {
      ADD_FAILURE() << "index " << i << " of " << n << " ran " << hits[(size_t)i].load() << " times at "
                    << threads << " threads";
      return false;
    }
  }
  return true;
}

TEST(ParallelFor, EveryIndexOnceInTheSameChunksEveryRun) {
  struct Case {
    int threads;
    int64_t n;
  };
  // One thread, fewer indices than threads, exactly one per thread, uneven splits, many chunks, and
  // more threads than a loop has shares (several workers then start on one).
  const Case cases[] = {{1, 1},  {1, 100},  {8, 1},      {8, 3}, {4, 4},
                        {3, 10}, {4, 1000}, {16, 12345}, {0, 7}, {70, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.n << " indices");
    Chunks first;
    ASSERT_TRUE(covers_once(c.threads, c.n, &first));
    std::sort(first.begin(), first.end());
    for (int run = 0; run < 20; ++run) {
      Chunks again;
      ASSERT_TRUE(covers_once(c.threads, c.n, &again));
      std::sort(again.begin(), again.end());
      ASSERT_EQ(first, again) << "run " << run << " split the loop differently";
    }
  }
  parallel_for(4, 0, [](int64_t, int64_t) { ADD_FAILURE() << "an empty loop ran a chunk"; });
}

// Chunks asked for by size: each starts on a multiple of it and is that long, but for the loop's last
// (a single thread runs the loop as one chunk). A size of 0 counts as 1.
TEST(ParallelFor, ChunksOfAGivenSizeCoverTheLoopOnce) {
  struct Case {
    int threads;
    int64_t n, chunk;
  };
  const Case cases[] = {{8, 1500, 2}, {3, 10, 4}, {4, 7, 100}, {8, 50, 0}, {16, 12345, 7}, {8, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.n << " indices, chunks of " << c.chunk);
    const int64_t size = std::max<int64_t>(1, c.chunk);
    for (int run = 0; run < 5; ++run) {
      Chunks got;
      ASSERT_TRUE(covers_once(c.threads, c.n, &got, c.chunk));
      for (const auto& [b, e] : got) {
        EXPECT_EQ(b % size, 0) << "a chunk from " << b;
        EXPECT_EQ(e - b, std::min(size, c.n - b)) << "the chunk from " << b;
      }
    }
  }
  Chunks alone;
  ASSERT_TRUE(covers_once(1, 100, &alone, 3));
  EXPECT_EQ(alone, (Chunks{{0, 100}}));
  parallel_for(4, 0, 2, [](int64_t, int64_t) { ADD_FAILURE() << "an empty loop ran a chunk"; });
}

// Plain (non-atomic) writes by whichever thread ran a chunk, read by the caller after the join: the
// join must order them, and a worker still in a previous loop must never run a chunk of this one.
TEST(ParallelFor, ThousandsOfShortLoopsInARowSeeEachOthersResults) {
  for (int threads : {2, 4, 8}) {
    std::vector<int64_t> out(64);
    for (int64_t round = 1; round <= 5000; ++round) {
      const int64_t n = 1 + round % 64;
      parallel_for(threads, n, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) out[(size_t)i] = round * 1000 + i;
      });
      for (int64_t i = 0; i < n; ++i) {
        if (out[(size_t)i] != round * 1000 + i) {
          FAIL() << "round " << round << " index " << i << " holds " << out[(size_t)i] << " at " << threads
                 << " threads";
        }
      }
    }
  }
}

// Each thread starts on a share of its own; a chunk that waits (a preempted thread) must not hold
// back the chunks behind it in that share. The stalled chunk waits for every other index to have
// run, which only happens when the other threads take them over.
TEST(ParallelFor, AStalledChunkLeavesTheRestOfTheLoopToTheOthers) {
  for (int threads : {2, 4, 8}) {
    const int64_t n = 64;
    for (int64_t stalled : {int64_t{0}, int64_t{1}, int64_t{n / 2}, n - 1}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, index " << stalled << " waits");
      std::atomic<int64_t> done{0};
      std::atomic<bool> timed_out{false};
      parallel_for(threads, n, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          if (i == stalled) {
            // Everything outside this chunk must finish while it waits; a generous limit keeps a
            // broken pool from hanging the suite.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done.load() < n - (e - b)) {
              if (std::chrono::steady_clock::now() > limit) {
                timed_out = true;
                break;
              }
              std::this_thread::yield();
            }
          }
        }
        done.fetch_add(e - b);
      });
      EXPECT_FALSE(timed_out.load()) << "the chunks behind the stalled one waited for it";
      EXPECT_EQ(n, done.load());
    }
  }
}

namespace {

// CPU time of the whole process, every thread's.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

}  // namespace

// Once the pool has a worker for every CPU, a loop of 2 threads runs on at most 2 threads and keeps
// no more busy: the workers it has no share for are left asleep, not woken at every loop to find
// nothing to do. And a loop that needs a worker that fell asleep wakes it: the chunk the caller
// starts on waits until another thread has run one.
TEST(ParallelFor, ALoopOfFewThreadsInALargePoolUsesOnlyThose) {
  const int all = (int)std::max(4u, std::thread::hardware_concurrency());
  ASSERT_TRUE(covers_once(all, 64 * all));
  // A worker still looking over the open jobs after that loop could find the first loop of 2 open
  // and help it; once they all spin on their bells only a ring brings them back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::mutex m;
  std::vector<std::thread::id> ran;
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  int loops = 0;
  while (std::chrono::steady_clock::now() - wall0 < std::chrono::milliseconds(300)) {
    parallel_for(2, 64, [&](int64_t, int64_t) {
      const std::thread::id me = std::this_thread::get_id();
      std::lock_guard<std::mutex> lock(m);
      if (std::find(ran.begin(), ran.end(), me) == ran.end()) ran.push_back(me);
    });
    ++loops;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = process_cpu_seconds() - cpu0;
  EXPECT_LE(ran.size(), 2u) << "over " << loops << " loops";
  // Two busy threads, and the others' last spin before they sleep; all of them spinning at every
  // loop would take about a CPU each.
  EXPECT_LT(cpu, 3.5 * wall) << all << " threads in the pool, " << loops << " loops of 2";

  for (int threads : {2, all}) {
    SCOPED_TRACE(testing::Message() << threads << " threads after the workers fell asleep");
    // Workers spin about a millisecond before they sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    std::atomic<bool> timed_out{false};
    parallel_for(threads, 2 * threads, [&](int64_t b, int64_t) {
      if (std::this_thread::get_id() != caller) {
        helped = true;
        return;
      }
      if (b != 0) return;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!helped.load()) {
        if (std::chrono::steady_clock::now() > limit) {
          timed_out = true;
          break;
        }
        std::this_thread::yield();
      }
    });
    EXPECT_FALSE(timed_out.load()) << "no worker woke for the loop";
  }
}

TEST(ParallelFor, LoopsFromSeveralThreadsAtOnceAndFromInsideAChunk) {
  // 70 callers take more job slots than the pool has: the rest run their loops alone.
  for (int callers : {2, 4, 70}) {
    SCOPED_TRACE(testing::Message() << callers << " calling threads");
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < callers; ++c) {
      ts.emplace_back([&, c] {
        const int loops = callers > 8 ? 50 : 500;
        for (int r = 0; r < loops; ++r) {
          const int64_t n = 1 + (c * 131 + r * 17) % 200;
          std::vector<int> hits((size_t)n, 0);
          parallel_for(4, n, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) ++hits[(size_t)i];
          });
          if (std::any_of(hits.begin(), hits.end(), [](int h) { return h != 1; })) failures.fetch_add(1);
        }
      });
    }
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(0, failures.load());
  }
  // A chunk that runs a loop of its own (its caller is then a worker of the outer loop).
  std::vector<std::atomic<int>> inner(8 * 50);
  parallel_for(8, 8, [&](int64_t b, int64_t e) {
    for (int64_t o = b; o < e; ++o) {
      parallel_for(4, 50, [&](int64_t ib, int64_t ie) {
        for (int64_t i = ib; i < ie; ++i) inner[(size_t)(o * 50 + i)].fetch_add(1);
      });
    }
  });
  for (size_t i = 0; i < inner.size(); ++i) ASSERT_EQ(1, inner[i].load()) << "inner index " << i;
}

TEST(ParallelFor, AThrowingChunkIsReportedAndTheNextLoopIsWhole) {
  for (int threads : {1, 2, 8}) {
    for (int64_t bad : {int64_t{0}, int64_t{57}, int64_t{99}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, index " << bad << " throws");
      EXPECT_THROW(parallel_for(threads, 100,
                                [&](int64_t b, int64_t e) {
                                  if (b <= bad && bad < e) throw std::bad_alloc();
                                }),
                   std::exception);
      EXPECT_TRUE(covers_once(threads, 100));
    }
  }
}

}  // namespace

namespace {

int count_threads_once() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The threads of this process; a thread just joined may take a moment to leave the list.
int threads_in_process(int expected = -1) {
  for (int wait = 0; wait < 100; ++wait) {
    const int n = count_threads_once();
    if (expected < 0 || n == expected) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count_threads_once();
}

}  // namespace

// Releasing the workers ends their threads (and with them their stacks), loops still cover every
// index afterwards, and the next loop starts the workers again.
TEST(ParallelFor, ReleasedWorkersEndAndComeBackForTheNextLoop) {
  ASSERT_TRUE(covers_once(6, 10000));
  tensor_internal::release_workers();
  const int without = threads_in_process();
  ASSERT_TRUE(covers_once(6, 10000));
  EXPECT_GE(threads_in_process(), without + 1) << "the loop started no workers";
  tensor_internal::release_workers();
  EXPECT_EQ(threads_in_process(without), without) << "the released workers are still there";
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(covers_once(4, 5000));
    tensor_internal::release_workers();
  }
  EXPECT_EQ(threads_in_process(without), without);
}

// A small decoder step (products of one column with their biases, each far less work than handing
// it to the workers costs) runs on the calling thread whatever the thread count asked for, and so
// starts no workers; a step of a large model still shares its rows among them, and so does a graph
// of one step product worth splitting (each thread's share of its weights stays in that core's
// cache from one run to the next). All give the bits of one thread.
TEST(ParallelFor, ASmallStepGraphRunsOnTheCallingThreadAlone) {
  const auto step = [](int threads, int64_t K, int64_t M, int layers) {
    Harness h(threads);
    ggml_tensor* x = h.input(random_host(K, 1, 1, 1, 4));
    for (int l = 0; l < layers; ++l) {
      const Host w = random_host(K, M, 1, 1, 3 + 2 * l), b = random_host(M, 1, 1, 1, 4 + 2 * l);
      x = ggml_add(h.ctx, ggml_mul_mat(h.ctx, h.input(w), x), h.input(b));
    }
    return h.run(x);
  };
  tensor_internal::release_workers();
  const int without = threads_in_process();
  const Host small_one = step(1, 256, 256, 8), small_many = step(8, 256, 256, 8);
  EXPECT_EQ(threads_in_process(), without) << "a small step started workers";
  EXPECT_EQ(std::memcmp(small_one.v.data(), small_many.v.data(), small_one.v.size() * sizeof(float)), 0);
  const Host one_product_one = step(1, 384, 1536, 1), one_product_many = step(8, 384, 1536, 1);
  EXPECT_GT(threads_in_process(), without) << "a graph of one step product ran on one thread";
  EXPECT_EQ(std::memcmp(one_product_one.v.data(), one_product_many.v.data(),
                        one_product_one.v.size() * sizeof(float)),
            0);
  const Host large_one = step(1, 1024, 4096, 1), large_many = step(8, 1024, 4096, 1);
  EXPECT_EQ(std::memcmp(large_one.v.data(), large_many.v.data(), large_one.v.size() * sizeof(float)), 0);
  tensor_internal::release_workers();
}

// A graph of products of many rows (a small model's prefill) takes one thread for each 8 M
// multiply-adds of its work, at least one and at most the count asked for; a decoder step takes
// every thread from 2 M, or from 128 K for each of its nodes worth splitting, and one below. A prefill too
// small for a second thread runs on the calling thread alone, starting no workers, with the bits of one
// thread.
TEST(ParallelFor, AGraphTakesTheThreadsItsWorkPaysFor) {
  struct Case {
    int64_t k, m, n;  // a product of m weight rows of k values over n rows, and its bias
    int threads, expected;
  };
  const Case cases[] = {
      {128, 512, 1, 8, 1},      // a small step: 65 K
      {256, 1024, 1, 8, 8},     // one step product of 0.26 M
      {1024, 4096, 1, 8, 8},    // a large step: 4.2 M
      {256, 256, 64, 8, 1},     // a small prefill: 4.2 M
      {512, 512, 48, 8, 1},     // 12.6 M, under two threads' work
      {512, 512, 96, 8, 3},     // 25 M
      {512, 512, 96, 2, 2},     // capped by the count asked for
      {512, 512, 96, 1, 1},     //
      {1024, 1024, 128, 8, 8},  // 134 M: every thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << " x " << c.m << " over " << c.n << " at " << c.threads);
    ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.m);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.n);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.m);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_add(ctx, ggml_mul_mat(ctx, w, x), b));
    EXPECT_EQ(tensor_internal::graph_threads(gf, c.threads), c.expected);
    ggml_free(ctx);
  }

  const auto prefill = [](int threads, int64_t K, int64_t M, int64_t N) {
    Harness h(threads);
    const Host w = random_host(K, M, 1, 1, 3), x = random_host(K, N, 1, 1, 4), b = random_host(M, 1, 1, 1, 5);
    return h.run(ggml_gelu(h.ctx, ggml_add(h.ctx, ggml_mul_mat(h.ctx, h.input(w), h.input(x)), h.input(b))));
  };
  tensor_internal::release_workers();
  const int without = threads_in_process();
  const Host small_one = prefill(1, 256, 256, 64), small_many = prefill(8, 256, 256, 64);
  EXPECT_EQ(threads_in_process(), without) << "a small prefill started workers";
  EXPECT_EQ(std::memcmp(small_one.v.data(), small_many.v.data(), small_one.v.size() * sizeof(float)), 0);
  prefill(8, 512, 512, 96);
  EXPECT_GT(threads_in_process(), without) << "a prefill of three threads' work ran on one";
  tensor_internal::release_workers();
}

// A product's split into tiles covers it without an empty tile, gives no more tiles than threads,
// and is never rated slower for a thread more: a product given more threads never takes a split
// it had judged worse. Products of many rows and few columns (an encoder's 1500 frames times 384
// outputs) are cut across their columns, where bands of rows made every thread read every weight;
// in the integer kernel, across their rows, unless its rows are few.
TEST(ParallelFor, AProductsSplitCoversItAndNeverGetsWorseWithMoreThreads) {
  struct Case {
    int64_t rows, cols, depth, col_align, row_block;
  };
  const Case cases[] = {{1500, 384, 384, 16, 6}, {384, 1536, 384, 16, 6}, {1500, 1536, 384, 16, 6},
                        {1500, 1000, 64, 16, 6}, {40, 4096, 1024, 16, 1}, {20, 100, 3000, 1, 1},
                        {33, 17, 64, 1, 1},      {3000, 20, 512, 16, 6},  {16, 16, 16, 1, 1}};
  for (const tensor_internal::SplitCosts* costs :
       {&tensor_internal::kPanelCosts, &tensor_internal::kIntegerCosts})
    for (const Case& c : cases) {
      double before = 0.0;
      for (int nt = 1; nt <= 40; ++nt) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " over " << c.depth << " at " << nt
                                        << (costs == &tensor_internal::kIntegerCosts ? " in integers" : ""));
        const tensor_internal::TileSplit s =
            tensor_internal::split_for(c.rows, c.cols, c.depth, nt, c.col_align, c.row_block, *costs);
        EXPECT_LE(s.tr * s.tc, tensor_internal::product_threads(c.rows, c.cols, c.depth, nt));
        EXPECT_EQ(s.cstep % c.col_align, 0);
        EXPECT_GE(s.tr * s.rstep, c.rows);
        EXPECT_LT((s.tr - 1) * s.rstep, c.rows);
        EXPECT_GE(s.tc * s.cstep, c.cols);
        EXPECT_LT((s.tc - 1) * s.cstep, c.cols);
        if (nt > 1) {
          EXPECT_LE(s.cost, before);
        }
        before = s.cost;
      }
    }
  EXPECT_GT(tensor_internal::split_for(1500, 384, 384, 8, 16, 6).tc, 1);
  // The integer kernel reads its rows' bytes one broadcast at a time: there strips of columns, each
  // thread reading all 1500 rows, took longer than bands.
  for (int nt = 2; nt <= 15; ++nt) {
    SCOPED_TRACE(nt);
    EXPECT_EQ(tensor_internal::split_for(1500, 384, 384, nt, 16, 6, tensor_internal::kIntegerCosts).tc, 1);
  }
  // Where every row's bytes fit in a core's L2 (384 rows of 384, 188 of 1024), strips read them from
  // there: tiles of 2 x 2, 2 x 3 and 2 x 4 were 10-15% slower than strips at 4, 6 and 8 threads, and
  // tiles, whose weights are unpacked in a pass of their own, 5 x 3 at 15 threads 20% slower.
  struct Few {
    int64_t rows, depth;
    int nt;
  };
  for (const Few& f : {Few{384, 384, 4}, Few{384, 384, 6}, Few{384, 384, 8}, Few{384, 384, 12},
                       Few{384, 384, 15}, Few{188, 1024, 4}, Few{188, 1024, 6}, Few{188, 1024, 8}}) {
    SCOPED_TRACE(testing::Message() << f.rows << " rows over " << f.depth << " at " << f.nt);
    const tensor_internal::TileSplit s =
        tensor_internal::split_for(f.rows, 1536, f.depth, f.nt, 16, 6, tensor_internal::kIntegerCosts);
    EXPECT_EQ(s.tr, 1);
    EXPECT_GE(s.tc, f.nt - 1);
  }
}

// A decoder step's attention of one query takes a thread for each 64 KiB of keys and values it reads
// (or each 0.5 M multiply-adds), at most one a block of 256 keys of a key/value head: a cross-
// attention over an encoder's frames is shared among the step's threads, one over a few dozen
// cached rows stays on the calling thread. Inside a step graph (the attention, then a product large
// enough for the graph to take every thread), any thread count gives the bits of one thread.
TEST(ParallelFor, AStepsAttentionTakesAThreadForEachPieceOfItsCacheItReads) {
  struct Case {
    const char* what;
    int64_t hd, heads, kv_heads, rows, open;  // open: the rows the mask leaves visible
    enum ggml_type type;
    bool frames_first;  // the cache holds a frame's heads side by side (rows far apart)
    int at8, at3;       // the threads it takes of 8 and of 3
  };
  const Case cases[] = {
      {"cross, 1536 x 6 heads of 64, F16", 64, 6, 6, 1536, 1500, GGML_TYPE_F16, false, 8, 3},
      {"cross, 500 x 8 heads of 40, F32", 40, 8, 8, 500, 500, GGML_TYPE_F32, true, 8, 3},
      {"cross, 200 x 8 heads of 40, F32 (one block a head)", 40, 8, 8, 200, 200, GGML_TYPE_F32, true, 7, 3},
      {"self, 40 rows x 6 heads of 64, F16", 64, 6, 6, 40, 40, GGML_TYPE_F16, false, 1, 1},
      {"grouped self, 1024-row window x 16 heads of 128, F16", 128, 16, 8, 1024, 301, GGML_TYPE_F16, true, 8,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t D = c.hd * c.heads, Dk = c.hd * c.kv_heads;
    const Host q = random_host(c.hd, 1, c.heads, 1, 61);
    const Host cache_k = random_host(Dk, c.rows, 1, 1, 62), cache_v = random_host(Dk, c.rows, 1, 1, 63);
    Host mask(c.rows, 1);
    for (int64_t j = c.open; j < c.rows; ++j) mask.at(j, 0) = -INFINITY;
    const Host w = random_host(D, 8192, 1, 1, 64);
    ggml_tensor* attn = nullptr;
    const auto step = [&](int threads) {
      Harness h(threads);
      auto heads = [&](const Host& cache) {
        ggml_tensor* t = h.input(cache, c.type);
        const size_t es = ggml_element_size(t);
        if (c.frames_first)
          return ggml_permute(h.ctx, ggml_view_3d(h.ctx, t, c.hd, c.kv_heads, c.rows, c.hd * es, t->nb[1], 0),
                              0, 2, 1, 3);
        // Head by head: [hd, rows, heads], each head's rows one after another.
        return ggml_view_3d(h.ctx, t, c.hd, c.rows, c.kv_heads, c.hd * es, c.hd * c.rows * es, 0);
      };
      attn = ggml_flash_attn_ext(h.ctx, h.input(q), heads(cache_k), heads(cache_v),
                                 h.input(mask, GGML_TYPE_F16), 1.0f / std::sqrt((float)c.hd), 0.0f, 0.0f);
      ggml_tensor* out_proj = ggml_mul_mat(h.ctx, h.input(w), ggml_reshape_2d(h.ctx, attn, D, 1));
      const Host out = h.run(out_proj);
      ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, 64, false);
      ggml_build_forward_expand(gf, out_proj);
      EXPECT_EQ(tensor_internal::graph_threads(gf, threads), threads) << "the graph's own threads";
      // The count is the node's own: read while its graph is still there.
      const int expected = threads == 8 ? c.at8 : threads == 3 ? c.at3 : 1;
      EXPECT_EQ(tensor_internal::few_query_attention_threads(attn, threads), expected)
          << threads << " threads";
      return out;
    };
    const Host one = step(1);
    for (const int threads : {3, 8}) {
      const Host many = step(threads);
      EXPECT_EQ(std::memcmp(one.v.data(), many.v.data(), one.v.size() * sizeof(float)), 0) << threads;
    }
  }
}

// A decoder step's graph (layers of a norm, three products of the same input, their sum through an
// activation, an output product with a residual, and a wide last product) gives the bits of one
// thread at every thread count, run after run, with the counts taken in turn so that workers of a
// wider job are still about when a narrower one starts. Weights in F16 and Q8_0 (whose activations
// the caller quantizes for the workers to read).
TEST(ParallelFor, AStepGraphGivesTheBitsOfOneThreadAtEveryThreadCount) {
  constexpr int64_t E = 384, F = 1536, V = 4000;
  constexpr int kLayers = 3;
  const Host x0 = random_host(E, 1, 1, 1, 90);
  std::vector<Host> w;
  for (int l = 0; l < kLayers; ++l) {
    for (unsigned m = 0; m < 4; ++m) w.push_back(random_host(E, E, 1, 1, 100 + 10 * l + m));
    w.push_back(random_host(E, F, 1, 1, 105 + 10 * l));
    w.push_back(random_host(F, E, 1, 1, 106 + 10 * l));
  }
  const Host logits_w = random_host(E, V, 1, 1, 99), bias = random_host(E, 1, 1, 1, 98);
  for (enum ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    const auto step = [&](int threads) {
      Harness h(threads);
      ggml_tensor* x = h.input(x0);
      ggml_tensor* b = h.input(bias);
      for (int l = 0; l < kLayers; ++l) {
        const Host* lw = &w[(size_t)l * 6];
        ggml_tensor* n = ggml_add(h.ctx, ggml_norm(h.ctx, x, 1e-5f), b);
        // Three products of one input, none depending on another.
        ggml_tensor* q = ggml_mul_mat(h.ctx, h.input(lw[0], type), n);
        ggml_tensor* k = ggml_mul_mat(h.ctx, h.input(lw[1], type), n);
        ggml_tensor* v = ggml_add(h.ctx, ggml_mul_mat(h.ctx, h.input(lw[2], type), n), b);
        ggml_tensor* s = ggml_mul(h.ctx, ggml_gelu(h.ctx, ggml_add(h.ctx, q, k)), v);
        x = ggml_add(h.ctx, x, ggml_add(h.ctx, ggml_mul_mat(h.ctx, h.input(lw[3], type), s), b));
        ggml_tensor* up =
            ggml_gelu(h.ctx, ggml_mul_mat(h.ctx, h.input(lw[4], type), ggml_norm(h.ctx, x, 1e-5f)));
        x = ggml_add(h.ctx, x, ggml_mul_mat(h.ctx, h.input(lw[5], type), up));
      }
      return h.run(ggml_mul_mat(h.ctx, h.input(logits_w, type), ggml_norm(h.ctx, x, 1e-5f)));
    };
    tensor_internal::release_workers();
    const int without = threads_in_process();
    const Host one = step(1);
    ASSERT_EQ(one.v.size(), (size_t)V);
    step(8);
    ASSERT_GT(threads_in_process(), without) << "the step ran on one thread: nothing was handed out";
    for (int round = 0; round < 6; ++round) {
      for (int threads : {2, 15, 3, 8}) {
        const Host many = step(threads);
        ASSERT_EQ(many.v.size(), one.v.size());
        ASSERT_EQ(std::memcmp(one.v.data(), many.v.data(), one.v.size() * sizeof(float)), 0)
            << threads << " threads, round " << round;
      }
    }
  }
}
