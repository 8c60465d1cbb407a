// A run's compute memory held for a coming run: the run takes what was prepared instead of mapping
// at its start, sees it zeroed as fresh memory is, and everything goes back when the hold ends,
// whether a run came or the recording was cancelled.
#include <fstream>
#include <string>
#include <vector>

#include "support/sanitizer.h"
#include "tensor-memory.h"
#include "test_util.h"

using namespace tensor_test;

namespace {

// A convolution whose graph buffer and rooms take tens of megabytes, then a graph that needs no
// room, which gives back the rooms the calling thread kept (as the next run's first step would).
struct ConvRun {
  Host got;
  size_t buffer = 0;
};

ConvRun conv_run() {
  const Host k = random_host(3, 3, 16, 16, 97), x = random_host(256, 192, 16, 1, 98);
  ConvRun r;
  {
    Harness h(4);
    r.got = h.run(ggml_conv_2d(h.ctx, h.input(k), h.input(x), 1, 1, 0, 0, 1, 1));
    r.buffer = ggml_backend_sched_get_buffer_size(h.sched, h.backend);
  }
  Harness small(1);
  small.run(ggml_add(small.ctx, small.input(random_host(16, 1, 1, 1, 99)),
                     small.input(random_host(16, 1, 1, 1, 100))));
  return r;
}

bool same_bits(const Host& a, const Host& b) {
  return a.v.size() == b.v.size() && std::memcmp(a.v.data(), b.v.data(), a.v.size() * sizeof(float)) == 0;
}

TEST(ComputeMemory, ARunUnderAHoldTakesWhatWasPreparedAndAllGoesBackAfter) {
  const ConvRun plain = conv_run();  // also starts the worker threads, which stay
  const size_t start = resident_anonymous();
  // A name no earlier hold of this process used.
  static int repeat = 0;
  const std::string name = "conv-" + std::to_string(repeat++);

  // The first hold under a name has nothing to prepare; its run maps as usual, and its sizes are kept.
  tensor::hold_compute_memory(name.c_str());
  EXPECT_EQ(tensor::prepare_compute_memory(), 0u);
  const uint64_t fresh_first = tensor::compute_memory_stats().fresh_maps;
  ConvRun first = conv_run();
  EXPECT_GT(tensor::compute_memory_stats().fresh_maps, fresh_first);
  tensor::release_compute_memory();
  EXPECT_EQ(tensor::compute_memory_stats().ready_bytes, 0u);

  // The next hold prepares them before the run, which then maps nothing of its own.
  tensor::hold_compute_memory(name.c_str());
  const size_t prepared = tensor::prepare_compute_memory();
  EXPECT_GE(prepared, plain.buffer);
  const tensor::ComputeMemoryStats before = tensor::compute_memory_stats();
  EXPECT_TRUE(before.held);
  EXPECT_EQ(before.ready_bytes, prepared);
  EXPECT_EQ(before.planned_bytes, prepared);
  ConvRun held = conv_run();
  const tensor::ComputeMemoryStats after = tensor::compute_memory_stats();
  EXPECT_EQ(after.fresh_maps, before.fresh_maps) << "the run mapped memory of its own at its start";
  EXPECT_GT(after.prepared_taken, before.prepared_taken);
  tensor::release_compute_memory();
  EXPECT_FALSE(tensor::compute_memory_stats().held);
  EXPECT_EQ(tensor::compute_memory_stats().ready_bytes, 0u);

  // The same bits from fresh memory, from the first hold's and from the prepared.
  EXPECT_TRUE(same_bits(first.got, plain.got));
  EXPECT_TRUE(same_bits(held.got, plain.got));
  first.got = Host();
  held.got = Host();
  const size_t end = resident_anonymous();
  if (!pravik::testing::kAddressSanitizer) {
    EXPECT_GE(plain.buffer, size_t{4} << 20);
    EXPECT_LT(end, start + (size_t{1} << 20)) << "resident memory grew by " << (end - start) << " bytes";
  }
}

// A recording cancelled (or one that heard nothing) ends its hold without a run: what was prepared
// for it is resident while held and gone after.
TEST(ComputeMemory, ACancelledHoldGivesBackWhatItPrepared) {
  conv_run();
  tensor::hold_compute_memory("conv-cancel");
  conv_run();
  tensor::release_compute_memory();
  const size_t start = resident_anonymous();

  tensor::hold_compute_memory("conv-cancel");
  const size_t prepared = tensor::prepare_compute_memory();
  const size_t during = resident_anonymous();
  tensor::release_compute_memory();
  const size_t end = resident_anonymous();
  EXPECT_GE(prepared, size_t{4} << 20);
  EXPECT_EQ(tensor::compute_memory_stats().ready_bytes, 0u);
  if (!pravik::testing::kAddressSanitizer) {
    EXPECT_GE(during, start + prepared - (size_t{1} << 20)) << "the prepared memory was not faulted in";
    EXPECT_LT(end, start + (size_t{1} << 20)) << "resident memory grew by " << (end - start) << " bytes";
  }
  // A release without a hold, or a second one, changes nothing.
  tensor::release_compute_memory();
  EXPECT_FALSE(tensor::compute_memory_stats().held);
}

// A block given back during a hold and taken again (a second graph of the run, a preview's next
// step) comes back zeroed, as fresh memory does: a cache buffer is read before it is ever written.
TEST(ComputeMemory, ABlockServedAgainUnderAHoldIsZeroed) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  constexpr size_t kBytes = size_t{3} << 20;
  tensor::hold_compute_memory("zeroed");
  ggml_backend_buffer_t a = ggml_backend_alloc_buffer(backend, kBytes);
  ASSERT_NE(a, nullptr);
  ggml_backend_buffer_clear(a, 0xA5);
  ggml_backend_buffer_free(a);
  const uint64_t reused = tensor::compute_memory_stats().reused_taken;
  ggml_backend_buffer_t b = ggml_backend_alloc_buffer(backend, kBytes);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(tensor::compute_memory_stats().reused_taken, reused + 1) << "the block was not served again";
  const auto* bytes = static_cast<const unsigned char*>(ggml_backend_buffer_get_base(b));
  size_t nonzero = 0;
  for (size_t i = 0; i < kBytes; ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  ggml_backend_buffer_free(b);
  tensor::release_compute_memory();
  ggml_backend_free(backend);
}

// What a run gives back under a hold is kept only where its last run took a block of that size again
// afterwards: anything else would stay resident beside the blocks the run goes on to use.
TEST(ComputeMemory, AGivenBackBlockIsKeptOnlyWhereTheLastRunTookItsSizeAgain) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  constexpr size_t kMiB = size_t{1} << 20;
  static int repeat = 0;
  const std::string name = "kept-" + std::to_string(repeat++);
  const auto alloc_free = [&](size_t mib) {
    ggml_backend_buffer_free(ggml_backend_alloc_buffer(backend, mib * kMiB));
  };
  // The last run: 2 MiB, then 3 MiB, then 2 MiB again.
  tensor::hold_compute_memory(name.c_str());
  for (size_t mib : {2, 3, 2}) alloc_free(mib);
  tensor::release_compute_memory();
  tensor::hold_compute_memory(name.c_str());
  EXPECT_EQ(tensor::compute_memory_stats().planned_bytes, 5 * kMiB) << "the second 2 MiB reuses the first";
  alloc_free(3);
  EXPECT_EQ(tensor::compute_memory_stats().ready_bytes, 0u) << "3 MiB was never taken again";
  alloc_free(2);
  EXPECT_EQ(tensor::compute_memory_stats().ready_bytes, 2 * kMiB);
  const uint64_t reused = tensor::compute_memory_stats().reused_taken;
  alloc_free(2);
  EXPECT_EQ(tensor::compute_memory_stats().reused_taken, reused + 1);
  tensor::release_compute_memory();
  ggml_backend_free(backend);
}

// A model whose graph grows with the audio asks for more than its last run did (or less): the block
// prepared for that request is grown or cut to it, keeping the pages already faulted in, and reads
// zero throughout. Requests far from the last run's sizes map their own, as does a buffer from 4 MiB,
// which is in huge pages where these were not.
TEST(ComputeMemory, ARequestLargerOrSmallerThanTheLastRunsTakesItsPreparedBlockResized) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  constexpr size_t kMiB = size_t{1} << 20;
  const auto last_run = [&] {
    tensor::hold_compute_memory("grows");
    for (size_t mib : {2, 3}) ggml_backend_buffer_free(ggml_backend_alloc_buffer(backend, mib * kMiB));
    tensor::release_compute_memory();
  };
  struct Case {
    size_t first_mib, second_mib;
    uint64_t prepared_taken;
  };
  for (const Case& c : {Case{2, 3, 2}, Case{3, 2, 2}, Case{1, 2, 2}, Case{3, 5, 1}, Case{8, 3, 1}}) {
    last_run();
    tensor::hold_compute_memory("grows");
    EXPECT_EQ(tensor::prepare_compute_memory(), 5 * kMiB);
    const tensor::ComputeMemoryStats before = tensor::compute_memory_stats();
    std::vector<ggml_backend_buffer_t> bufs;
    size_t nonzero = 0;
    for (size_t mib : {c.first_mib, c.second_mib}) {
      ggml_backend_buffer_t b = ggml_backend_alloc_buffer(backend, mib * kMiB);
      ASSERT_NE(b, nullptr);
      const auto* bytes = static_cast<const unsigned char*>(ggml_backend_buffer_get_base(b));
      for (size_t i = 0; i < mib * kMiB; i += 512) nonzero += bytes[i] != 0;
      ggml_backend_buffer_clear(b, 0x5A);
      bufs.push_back(b);
    }
    const tensor::ComputeMemoryStats after = tensor::compute_memory_stats();
    EXPECT_EQ(nonzero, 0u) << c.first_mib << ", " << c.second_mib;
    EXPECT_EQ(after.prepared_taken - before.prepared_taken, c.prepared_taken)
        << c.first_mib << ", " << c.second_mib;
    EXPECT_EQ(after.fresh_maps - before.fresh_maps, 2 - c.prepared_taken)
        << c.first_mib << ", " << c.second_mib;
    for (ggml_backend_buffer_t b : bufs) ggml_backend_buffer_free(b);
    tensor::release_compute_memory();
  }
  ggml_backend_free(backend);
}

// A model loaded while a recording holds memory (a load the recording started) keeps its weights; the
// next hold under that name prepares only what the run asked for, never a second copy of them.
TEST(ComputeMemory, WeightsLoadedUnderAHoldAreNotPreparedForTheNextRun) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  tensor::hold_compute_memory("weights");
  ggml_backend_buffer_t weights = ggml_backend_alloc_buffer(backend, size_t{16} << 20);
  ASSERT_NE(weights, nullptr);
  ggml_backend_buffer_set_usage(weights, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  ggml_backend_buffer_t cache = ggml_backend_alloc_buffer(backend, size_t{2} << 20);
  ASSERT_NE(cache, nullptr);
  ggml_backend_buffer_free(cache);
  tensor::release_compute_memory();
  tensor::hold_compute_memory("weights");
  EXPECT_EQ(tensor::compute_memory_stats().planned_bytes, size_t{2} << 20);
  tensor::release_compute_memory();
  ggml_backend_buffer_free(weights);
  ggml_backend_free(backend);
}

}  // namespace
