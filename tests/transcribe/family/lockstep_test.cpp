// The cross-attention loop's lockstep form: every sequence stepped together on a real graph (next
// token = table[token]) until its end token, the budget or the window's cap, the window doubling as
// the positions reach it; the padded cross rows and their mask; one result an utterance.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "blocks/tokenizer.h"
#include "core/model.h"
#include "family/crossattn_decode.h"

namespace {

namespace fam = transcribe::family;

struct ToyDecoder {
  static constexpr int kVocab = 16;
  ggml_backend_t cpu = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<ggml_context*> contexts;
  std::vector<ggml_backend_buffer_t> buffers;
  std::vector<int> windows;
  int sequences = 0;

  bool init(int n_sequences) {
    sequences = n_sequences;
    cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) return false;
    sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    return sched != nullptr;
  }
  ~ToyDecoder() {
    if (sched) ggml_backend_sched_free(sched);
    for (auto b : buffers) ggml_backend_buffer_free(b);
    for (auto c : contexts) ggml_free(c);
    if (cpu) ggml_backend_free(cpu);
  }
  bool build(int window, fam::LockstepIO& io) {
    windows.push_back(window);
    ggml_init_params ip{};
    ip.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
    ip.no_alloc = true;
    ggml_context* in = ggml_init(ip);
    ggml_context* gx = ggml_init(ip);
    if (in == nullptr || gx == nullptr) return false;
    contexts.push_back(in);
    contexts.push_back(gx);
    ggml_tensor* table = ggml_new_tensor_2d(in, GGML_TYPE_I32, 1, kVocab);
    io.tokens = ggml_new_tensor_1d(in, GGML_TYPE_I32, sequences);
    io.positions = ggml_new_tensor_1d(in, GGML_TYPE_I32, sequences);
    io.rows = ggml_new_tensor_1d(in, GGML_TYPE_I64, sequences);
    io.mask = ggml_new_tensor_2d(in, GGML_TYPE_F16, window, sequences);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(in, cpu);
    if (buf == nullptr) return false;
    buffers.push_back(buf);
    int32_t values[kVocab];
    for (int t = 0; t < kVocab; ++t) values[t] = std::min(t + 1, kVocab - 1);
    ggml_backend_tensor_set(table, values, 0, sizeof(values));
    ggml_tensor* rows = ggml_get_rows(gx, table, io.tokens);
    io.next = ggml_reshape_1d(gx, rows, sequences);
    if (io.next == nullptr) return false;
    ggml_set_output(io.next);
    io.graph = ggml_new_graph(gx);
    ggml_build_forward_expand(io.graph, io.next);
    ggml_backend_sched_reset(sched);
    return true;
  }
};

struct LockstepTest : ::testing::Test {
  transcribe_session session{nullptr};
  ToyDecoder toy;
  std::vector<std::vector<int32_t>> out;
  std::vector<bool> truncated;
  int steps = 0;

  int decode(const std::vector<int32_t>& prompt, int window, int max_new, int cap, int32_t eos,
             std::vector<bool> active) {
    if (!toy.init(static_cast<int>(active.size()))) return -1;
    fam::Lockstep d{.sched = toy.sched,
                    .step = [&](int w, fam::LockstepIO& io) { return toy.build(w, io); },
                    .prompt = prompt.data(),
                    .prompt_len = static_cast<int>(prompt.size()),
                    .window = window,
                    .max_new = max_new,
                    .cap = cap,
                    .eos = eos,
                    .sequences = static_cast<int>(active.size()),
                    .active = std::move(active)};
    return fam::decode_lockstep(session, d, out, truncated, &steps);
  }
};

}  // namespace

TEST_F(LockstepTest, SequencesStopAtTheEndTokenAndTheWindowDoubles) {
  ASSERT_EQ(decode({1, 2}, 2, 10, 16, 6, {true, false, true}), TRANSCRIBE_OK);
  EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4, 5}));
  EXPECT_TRUE(out[1].empty()) << "inactive sequences produce nothing";
  EXPECT_EQ(out[2], (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(truncated, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(toy.windows, (std::vector<int>{2, 4, 8}));
}

TEST_F(LockstepTest, WindowCapAndTokenLimitFlagTruncation) {
  // The end token is not reached before the cap.
  ASSERT_EQ(decode({1, 2}, 4, 50, 6, 15, {true, false}), TRANSCRIBE_OK);
  EXPECT_EQ(out[0].size(), 5u) << "one token from the prompt, then positions 2 to 5";
  EXPECT_EQ(truncated, (std::vector<bool>{true, false}));
  EXPECT_EQ(toy.windows, (std::vector<int>{4, 6}));
}

TEST_F(LockstepTest, TokenLimitLongPromptsAndAnAbort) {
  ASSERT_EQ(decode({1}, 8, 3, 64, 15, {true}), TRANSCRIBE_OK);
  EXPECT_EQ(out[0], (std::vector<int32_t>{2, 3, 4}));
  EXPECT_TRUE(truncated[0]);

  ToyDecoder other;
  ASSERT_TRUE(other.init(1));
  const std::vector<int32_t> prompt(8, 1);
  fam::Lockstep d{.sched = other.sched,
                  .step = [&](int w, fam::LockstepIO& io) { return other.build(w, io); },
                  .prompt = prompt.data(),
                  .prompt_len = 8,
                  .window = 4,
                  .max_new = 4,
                  .cap = 8,
                  .eos = 6,
                  .sequences = 1,
                  .active = {true}};
  EXPECT_EQ(fam::decode_lockstep(session, d, out, truncated), TRANSCRIBE_ERR_INVALID_ARGUMENT)
      << "a prompt that reaches the window cap has no mask room";

  d.prompt_len = 1;
  session.abort_callback = [](void*) { return 1; };
  EXPECT_EQ(fam::decode_lockstep(session, d, out, truncated), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session.aborted);
}

TEST(LockstepCrossRows, PaddedRowsAndTheirMask) {
  // Width 2: an utterance of two rows, one that did not encode, one of one row, and one whose rows
  // do not match its length (left out, its one row still open).
  const std::vector<float> two{1, 2, 3, 4}, one{5, 6}, odd{7, 8, 9};
  const std::vector<fam::CrossRows> rows{{&two, 2}, {}, {&one, 1}, {&odd, 1}};
  std::vector<float> packed;
  std::vector<ggml_fp16_t> mask;
  fam::pad_cross_rows(rows, 2, 2, packed, mask);
  EXPECT_EQ(packed, (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0}));
  std::vector<bool> open;
  for (ggml_fp16_t v : mask) open.push_back(std::isfinite(ggml_fp16_to_fp32(v)));
  EXPECT_EQ(open, (std::vector<bool>{true, true, true, false, true, false, true, false}))
      << "each utterance sees its own rows; one without rows keeps one open row";
}

TEST(LockstepResults, OneResultAnUtteranceWithSharedTimes) {
  transcribe_session s{nullptr};
  transcribe::blocks::Tokenizer tok;
  ASSERT_EQ(tok.set_raw_vocab({"<s>", " hello", " world"}, -1, -1, -1, -1), 0);
  fam::lockstep_results(s, tok, {true, false, true}, {{1, 2}, {}, {2}}, {false, false, true}, 900, 300, 64,
                        "toy run_batch");
  ASSERT_EQ(s.batch_results.size(), 3u);
  EXPECT_EQ(s.batch_results[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(s.batch_results[0].raw_text, " hello world");
  EXPECT_EQ(s.batch_results[0].text, "hello world");
  ASSERT_EQ(s.batch_results[0].segments.size(), 1u);
  EXPECT_EQ(s.batch_results[0].segments[0].text, "hello world");
  EXPECT_EQ(s.batch_results[0].encode_us, 450) << "the batch's times are shared among the two that decoded";
  EXPECT_EQ(s.batch_results[0].decode_us, 150);
  EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(s.batch_results[1].has_result);
  EXPECT_EQ(s.batch_results[2].status, TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(s.batch_results[2].text, "world");
  EXPECT_TRUE(s.truncated);
}
