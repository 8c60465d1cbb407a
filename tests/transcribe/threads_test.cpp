// Thread policy and batch helpers: thread counts, the parallel loop (failures, exceptions, every
// item still run), padded batch features and the length masks, and the engine's workers ending with
// the last model.
#include "core/threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <transcribe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/task_limit.h"

using namespace transcribe;

TEST(ThreadCounts, ResolveAndBackendDefaults) {
  const int h = hardware_threads();
  const struct {
    int requested;
    int expected;
  } cases[] = {{0, h}, {-3, h}, {h, h}, {h + 5, h}, {1, h > 1 ? 1 : h}};
  for (const auto& c : cases) EXPECT_EQ(resolve_n_threads(c.requested), c.expected) << c.requested;
  EXPECT_EQ(set_backend_threads(nullptr, 0), std::min(h, 8));
  EXPECT_EQ(set_backend_threads(nullptr, -1), std::min(h, 8));
  EXPECT_EQ(set_backend_threads(nullptr, 3), 3);
}

// Under taskset (or a container's CPU set) the default follows the CPUs the process may run on, not
// the machine's count; a thread of its own keeps the narrowed mask away from the other tests.
TEST(ThreadCounts, FollowTheAffinityMask) {
  int seen = 0, defaulted = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return;
    seen = hardware_threads();
    defaulted = set_backend_threads(nullptr, 0);
  });
  t.join();
  if (seen == 0) GTEST_SKIP() << "this system refuses to narrow the affinity mask";
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(defaulted, 1);
}

TEST(ThreadCounts, CgroupQuotaInWholeCpus) {
  const struct {
    const char* text;
    int cpus;
  } cases[] = {{"max 100000", 0},   {"200000 100000", 2}, {"150000 100000", 2},
               {"50000 100000", 1}, {"1 100000", 1},      {"", 0},
               {"0 100000", 0},     {"-1 100000", 0},     {"100000 0", 0},
               {"100000", 0},       {"abc 100000", 0}};
  for (const auto& c : cases) EXPECT_EQ(cpu_quota_cpus(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(ParallelFor, RunsEveryItemOnAtMostNWorkers) {
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> sum{0};
  EXPECT_TRUE(parallel_for(3, 16, [&](int i) {
    sum += i + 1;
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
    return true;
  }));
  EXPECT_EQ(sum.load(), 6);
  EXPECT_LE(ids.size(), 3u) << "three items use the caller and at most two started threads";
  EXPECT_TRUE(parallel_for(0, 4, [](int) { return false; }));
}

TEST(ParallelFor, AFailingItemDoesNotStopTheOthers) {
  std::atomic<int> ran{0};
  EXPECT_FALSE(parallel_for(3, 16, [&](int i) {
    ++ran;
    return i != 1;
  }));
  EXPECT_EQ(ran.load(), 3);
}

TEST(ParallelFor, ExceptionsAreRethrownAfterEveryWorkerJoined) {
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(8, 4,
                            [&](int i) {
                              ++ran;
                              if (i == 2) throw std::runtime_error("item failed");
                              return true;
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 8);
}

// Under a task limit that refuses every worker thread the caller takes every item: the loop
// succeeds, only later, and nothing is thrown.
TEST(ParallelFor, RefusedThreadsLeaveEveryItemToTheCaller) {
  std::string why;
  auto limit = pravik::testing::TaskLimit::make(1, why);
  if (!limit) {
    if (std::getenv("CI")) FAIL() << "CI must be able to set a task limit: " << why;
    GTEST_SKIP() << why;
  }
  const int status = limit->run_in_child([] {
    std::atomic<int> sum{0};
    if (!parallel_for(8, 4, [&](int i) {
          sum += i + 1;
          return true;
        }))
      return 1;
    return sum.load() == 36 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: the loop failed, 2: items were left out, 127: it threw";
}

TEST(PaddedFeatures, ShorterUtterancesArePaddedWithZeros) {
  // Two utterances of 3 and 5 frames, 2 rows each; features are rows x n_i, row-major.
  std::vector<std::vector<float>> feats = {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  std::vector<float> out;
  pack_padded_features(out, feats, {3, 5}, 2, 5);
  const std::vector<float> expected = {1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(out, expected);
  pack_padded_features(out, feats, {3, 5}, 0, 5);
  EXPECT_TRUE(out.empty());
  // A length longer than the utterance's data is not read past.
  pack_padded_features(out, {{1, 2}}, {4}, 1, 4);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0}));
}

TEST(LengthMasks, AdditiveAndMultiplicative) {
  std::vector<float> m;
  build_length_mask(m, {2, 0}, 3, 2, true);
  EXPECT_EQ(m, (std::vector<float>{0, 0, kMaskNegative, kMaskNegative, kMaskNegative, kMaskNegative}));
  uint32_t bits;
  std::memcpy(&bits, &kMaskNegative, 4);
  EXPECT_EQ(bits, 0xF149F2CAu);
  build_length_mask(m, {2, 0}, 3, 2, false);
  EXPECT_EQ(m, (std::vector<float>{1, 1, 0, 0, 0, 0}));
  fill_length_mask(nullptr, {1}, 1, 1);  // ignored
}

namespace {

int threads_now() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The thread count once it has settled at `expected` (a joined thread may take a moment to go).
int threads_settled_at(int expected) {
  int n = threads_now();
  for (int i = 0; i < 100 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threads_now();
  }
  return n;
}

}  // namespace

// The tensor engine's workers come with the first run of a loaded model and end with the last model:
// a process that has unloaded its model holds none of their threads or stacks.
TEST(EngineWorkers, EndWithTheLastModel) {
  const std::string path = std::string(PRAVIK_SOURCE_DIR) + "/resources/models/pravik-demo-en.gguf";
  ASSERT_EQ(transcribe_init_backends_default(), 0);
  const int before = threads_now();
  transcribe_model_load_params load;
  transcribe_model_load_params_init(&load);
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), &load, &model), 0);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 4;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0);
  std::vector<float> samples(16000 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(float(i) * 0.05f);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(session, samples.data(), int(samples.size()), &rp), 0);
  EXPECT_GT(threads_now(), before) << "the run used no workers";
  transcribe_session_free(session);
  transcribe_model_free(model);
  EXPECT_EQ(threads_settled_at(before), before) << "the workers outlived the last model";
}

// A GEMM called with OpenMP's defaults starts a team of threads of OpenMP's own, kept for the rest
// of the calling thread's life (and ends the program when one cannot be made). Every product of a
// transcription, the graph's and the host decoders' (a front end's filter bank, a CTC head), runs on
// the calling thread and the engine's own workers, so once the last model is gone the process holds
// no thread more than before.
TEST(EngineWorkers, NoLibraryStartsThreadsOfItsOwn) {
  ASSERT_EQ(transcribe_init_backends_default(), 0);
  for (const char* file :
       {"/resources/models/pravik-demo-en.gguf", "/tests/fixtures/trained/gigaam-ctc.gguf"}) {
    const std::string path = std::string(PRAVIK_SOURCE_DIR) + file;
    const int before = threads_now();
    transcribe_model_load_params load;
    transcribe_model_load_params_init(&load);
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &load, &model), 0) << file;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 4;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0) << file;
    std::vector<float> samples(16000 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(float(i) * 0.05f);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(transcribe_run(session, samples.data(), int(samples.size()), &rp), 0) << file;
    transcribe_session_free(session);
    transcribe_model_free(model);
    EXPECT_EQ(threads_settled_at(before), before) << "threads outlived the last model after " << file;
  }
}
