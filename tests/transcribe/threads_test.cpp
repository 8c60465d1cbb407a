// Thread policy and batch helpers: thread counts, the parallel loop (failures, exceptions, every
// item still run), padded batch features and the length masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/threads.h"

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
