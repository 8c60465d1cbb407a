// The decoder cache as the families keep it: the graph builders' checks and their messages, the
// run's cache reused when large enough and cleared, the batch's only for the same batch, and the
// out-of-memory messages word for word (the families' users and tests read them).
#include "family/kv_cache.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "support/ci_skip.h"

namespace {

namespace family = transcribe::family;
using transcribe::blocks::KvCache;
using transcribe_test::LogCapture;

constexpr int kUnsupportedType = 2;  // kv_init refuses it, which stands in for memory running out

class KvCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    backend_ = ggml_backend_cpu_init();
    if (backend_ == nullptr) PRAVIK_SKIP_UNLESS_CI("no CPU backend");
  }
  void TearDown() override {
    kv_.release();
    if (backend_ != nullptr) ggml_backend_free(backend_);
  }
  ggml_backend_t backend_ = nullptr;
  KvCache kv_;
  const family::KvShape shape_{2, 4, 1, 0};
};

TEST_F(KvCacheTest, GraphChecksSayWhatIsMissing) {
  LogCapture log;
  EXPECT_FALSE(family::kv_holds(kv_, 8, "fam step", "max_n_kv", "kv_cache.n_ctx"));
  EXPECT_EQ(log.all(), "fam step: kv_cache not initialized\n");
  ASSERT_TRUE(family::reuse_or_alloc_kv(kv_, backend_, 16, shape_));
  EXPECT_TRUE(family::kv_holds(kv_, 16, "fam step", "max_n_kv", "kv_cache.n_ctx"));
  EXPECT_FALSE(family::kv_holds(kv_, 17, "fam decoder", "T_prompt", "n_ctx"));
  EXPECT_NE(log.all().find("fam decoder: T_prompt=17 exceeds n_ctx=16\n"), std::string::npos);
  EXPECT_TRUE(family::kv_ready(kv_, "fam"));
  EXPECT_FALSE(family::kv_fits(kv_, 32, "fam", "max_n_kv", "n_ctx"));
}

TEST_F(KvCacheTest, RunCacheIsReusedWhenLargeEnoughAndEmptied) {
  ASSERT_TRUE(family::reuse_or_alloc_kv(kv_, backend_, 64, shape_));
  ggml_tensor* first = kv_.k;
  kv_.n_past = kv_.n_kv_used = 10;
  ASSERT_TRUE(family::reuse_or_alloc_kv(kv_, backend_, 32, shape_));
  EXPECT_EQ(kv_.k, first) << "a cache that holds the rows is kept";
  EXPECT_EQ(kv_.capacity, 64);
  EXPECT_EQ(kv_.n_past, 0);
  EXPECT_EQ(kv_.n_kv_used, 0);
  ASSERT_TRUE(family::reuse_or_alloc_kv(kv_, backend_, 128, shape_));
  EXPECT_EQ(kv_.capacity, 128) << "a smaller one is made anew";
  EXPECT_FALSE(family::reuse_or_alloc_kv(kv_, backend_, 256, {2, 4, 1, kUnsupportedType}));
  EXPECT_EQ(kv_.k, nullptr);
}

TEST_F(KvCacheTest, BatchCacheIsKeptOnlyForTheSameBatch) {
  int32_t n = 0, capacity = 0;
  ASSERT_TRUE(family::reuse_or_alloc_batched_kv({kv_, n, capacity}, backend_, 32, 3, shape_));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(capacity, 32);
  ggml_tensor* first = kv_.k;
  ASSERT_TRUE(family::reuse_or_alloc_batched_kv({kv_, n, capacity}, backend_, 32, 3, shape_));
  EXPECT_EQ(kv_.k, first);
  ASSERT_TRUE(family::reuse_or_alloc_batched_kv({kv_, n, capacity}, backend_, 16, 3, shape_));
  EXPECT_EQ(capacity, 16) << "a smaller capacity is a new cache too";
  ASSERT_TRUE(family::reuse_or_alloc_batched_kv({kv_, n, capacity}, backend_, 16, 2, shape_));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(kv_.n_seq, 2);
  EXPECT_FALSE(
      family::reuse_or_alloc_batched_kv({kv_, n, capacity}, backend_, 16, 4, {2, 4, 1, kUnsupportedType}));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(capacity, 0);
}

TEST_F(KvCacheTest, OutOfMemoryMessagesWordForWord) {
  LogCapture log;
  EXPECT_EQ(family::alloc_session_kv(kv_, backend_, 2048, {8, 128, 28, kUnsupportedType}, "qwen3_asr"),
            TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_NE(log.all().find("qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, 8 kv-heads x 128 "
                           "head-dim x 28 layers) \xE2\x80\x94 out of memory.\n"),
            std::string::npos);
  EXPECT_EQ(family::run_kv_failed("granite", 1024, {4, 64, 2, 0}), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_NE(
      log.all().find("granite run: KV cache allocation failed (n_ctx=1024, 4 kv-heads x 64 head-dim x 2 "
                     "layers) \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten "
                     "the audio.\n"),
      std::string::npos);
  EXPECT_EQ(family::batched_kv_failed("funasr_nano", 2048, 3), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_NE(
      log.all().find("funasr_nano run_batch: batched KV cache allocation failed (n_ctx=2048 x 3 "
                     "utterances) \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or the "
                     "batch size.\n"),
      std::string::npos);
  EXPECT_EQ(family::alloc_session_kv(kv_, backend_, 16, shape_, "fam"), TRANSCRIBE_OK);
}

}  // namespace
