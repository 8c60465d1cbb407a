// The causal decoder: one block against a float64 reference (grouped-query attention, per-head
// norms, rotary positions, packed gate/up), prompt-then-step and verify paths over the cache, the
// cache's sizing and errors, gate/up packing, and the batched greedy loop on a real step graph.
#include "blocks/causal_lm.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "blocks/block_log.h"
#include "graph_test_util.h"
#include "support/ci_skip.h"

namespace transcribe::blocks {
namespace {

using testing::GraphContext;
using testing::read_golden;

struct LogLines {
  std::vector<std::pair<int, std::string>> lines;
  LogLines() {
    set_block_log_sink([](int level, const char* text,
                          void* u) { static_cast<LogLines*>(u)->lines.emplace_back(level, text); },
                       this);
  }
  ~LogLines() { set_block_log_sink(nullptr, nullptr); }
};

TEST(CausalLm, CacheCapacitySteps) {
  const int cases[][3] = {{1, 8192, 1024},    {1500, 8192, 2048}, {4096, 8192, 4096},   {4097, 8192, 8192},
                          {5000, 6000, 6000}, {100, 0, 0},        {9000, 100000, 12288}};
  for (const auto& c : cases) EXPECT_EQ(causal_lm::kv_capacity(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(CausalLm, PrefillChunkFromTheEnvironment) {
  LogLines log;
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  EXPECT_EQ(causal_lm::prefill_chunk(), 2048);
  setenv("TRANSCRIBE_PREFILL_CHUNK", "512", 1);
  EXPECT_EQ(causal_lm::prefill_chunk(), 512);
  EXPECT_TRUE(log.lines.empty());
  for (const char* bad : {"0", "40000", "abc", "-3", "12x"}) {
    setenv("TRANSCRIBE_PREFILL_CHUNK", bad, 1);
    EXPECT_EQ(causal_lm::prefill_chunk(), 2048) << bad;
    EXPECT_EQ(log.lines.back().first, kBlockLogWarn);
    EXPECT_EQ(log.lines.back().second, std::string("TRANSCRIBE_PREFILL_CHUNK=") + bad +
                                           " out of range (1..32768) \xE2\x80\x94 using 2048");
  }
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
}

class CausalLmGraph : public testing::GraphTest {
 protected:
  void SetUp() override {
    testing::GraphTest::SetUp();
    if (IsSkipped()) return;
    backend_ = ggml_backend_cpu_init();
    if (backend_ == nullptr) PRAVIK_SKIP_UNLESS_CI("no CPU backend yet");
  }
  void TearDown() override { ggml_backend_free(backend_); }
  ggml_backend_t backend_ = nullptr;
};

TEST_F(CausalLmGraph, PrefillMaskAndItsGeometry) {
  LogLines log;
  std::vector<ggml_fp16_t> m(8, ggml_fp32_to_fp16(5.0f));
  ASSERT_TRUE(causal_lm::build_prefill_mask(m.data(), 4, 2, 1));
  const float inf = INFINITY;
  const float want[8] = {0, 0, -inf, -inf, 0, 0, 0, -inf};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ggml_fp16_to_fp32(m[static_cast<size_t>(i)]), want[i]) << i;
  std::vector<ggml_fp16_t> untouched(8, ggml_fp32_to_fp16(5.0f));
  EXPECT_FALSE(causal_lm::build_prefill_mask(untouched.data(), 2, 2, 1));
  EXPECT_EQ(ggml_fp16_to_fp32(untouched[0]), 5.0f);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "causal_lm prefill mask: bad geometry (max_n_kv=2 T_chunk=2 n_past=1)");
  EXPECT_FALSE(causal_lm::build_prefill_mask(nullptr, 4, 1, 0));
}

TEST_F(CausalLmGraph, CacheInitialisationAndRelease) {
  LogLines log;
  KvCache cache;
  EXPECT_FALSE(causal_lm::kv_init(cache, backend_, 16, 4, 2, 1, 2));
  EXPECT_EQ(log.lines.back().second, "causal_lm kv_init: unsupported kv_type=2");
  EXPECT_EQ(cache.ctx, nullptr);
  ASSERT_TRUE(causal_lm::kv_init_batched(cache, backend_, 16, 4, 2, 3, 1, 1));
  EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
  EXPECT_STREQ(ggml_get_name(cache.v), "kv_self_v");
  EXPECT_EQ(ggml_nelements(cache.k), 16 * 4 * 2 * 3);
  EXPECT_EQ(cache.k->type, GGML_TYPE_F16);
  ASSERT_TRUE(causal_lm::kv_init_batched(cache, backend_, 16, 4, 2, 3, 5, 0));
  EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
  EXPECT_EQ(ggml_nelements(cache.v), 16 * 4 * 2 * 3 * 5);
  EXPECT_EQ(cache.n_seq, 5);
  cache.n_past = 7;
  cache.release();
  cache.release();
  EXPECT_EQ(cache.k, nullptr);
  EXPECT_EQ(cache.buffer, nullptr);
  EXPECT_EQ(cache.n_past, 0);
  EXPECT_EQ(cache.capacity, 16);
  EXPECT_EQ(cache.n_seq, 5);
}

TEST_F(CausalLmGraph, PackGateUpJoinsRowsAndChecksTypes) {
  LogLines log;
  GraphContext g;
  ggml_tensor* gate = g.seeded_tensor(1, {4, 3}, 1.0);
  ggml_tensor* up = g.seeded_tensor(2, {4, 3}, 1.0);
  ggml_tensor* packed = nullptr;
  WeightBuffer wb;
  ASSERT_TRUE(pack_gate_up(backend_, 4, 3, {{gate, up, &packed}}, wb, "test"));
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->ne[0], 4);
  EXPECT_EQ(packed->ne[1], 6);
  std::vector<float> got(24);
  ggml_backend_tensor_get(packed, got.data(), 0, got.size() * 4);
  std::vector<float> want = testing::read_f32(gate);
  const std::vector<float> u = testing::read_f32(up);
  want.insert(want.end(), u.begin(), u.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(ggml_backend_buffer_get_usage(wb.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  wb.release();
  wb.release();

  ggml_tensor* g16 = g.zeros({32, 2}, GGML_TYPE_F16);
  ggml_tensor* q8 = g.zeros({32, 2}, GGML_TYPE_Q8_0);
  ggml_tensor* dest = nullptr;
  EXPECT_FALSE(pack_gate_up(backend_, 32, 2, {{g16, q8, &dest}}, wb, "test"));
  EXPECT_EQ(log.lines.back().second, "test: pack_gate_up entry 0 gate/up type mismatch (1 vs 8)");
  EXPECT_EQ(dest, nullptr);
  wb.release();
  EXPECT_FALSE(pack_gate_up(backend_, 0, 2, {{g16, q8, &dest}}, wb, "test"));
  EXPECT_EQ(log.lines.back().second, "test: pack_gate_up invalid args (hidden=0 intermediate=2 n=1)");
  EXPECT_FALSE(pack_gate_up(backend_, 32, 2, {{g16, nullptr, &dest}}, wb, "test"));
  EXPECT_EQ(log.lines.back().second, "test: pack_gate_up entry 0 has null member");
  wb.release();
}

// Matrices placed before they are read live in the packed store itself: packing then copies
// nothing, the model holds their bytes once, and a matrix a load replaced after the read is still
// packed from where it now is.
TEST_F(CausalLmGraph, PlacedGateAndUpAreReadIntoTheirPackedPair) {
  constexpr int kHidden = 64, kInter = 3;
  ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* weights = ggml_init(ip);
  ggml_tensor* gate[2];
  ggml_tensor* up[2];
  ggml_tensor* other = ggml_new_tensor_1d(weights, GGML_TYPE_F32, 5);
  for (int l = 0; l < 2; ++l) {
    gate[l] = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, kHidden, kInter);
    up[l] = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, kHidden, kInter);
  }
  ggml_tensor* packed[2] = {nullptr, nullptr};
  const std::vector<GateUpEntry> entries = {{gate[0], up[0], &packed[0]}, {gate[1], up[1], &packed[1]}};
  WeightBuffer wb;
  place_gate_up(backend_, kHidden, kInter, entries, wb);
  ASSERT_NE(wb.buffer, nullptr);
  ggml_backend_buffer_t rest = ggml_backend_alloc_ctx_tensors(weights, backend_);
  ASSERT_NE(rest, nullptr);
  // The rest of the weights' buffer holds only what was not placed.
  EXPECT_LT(ggml_backend_buffer_get_size(rest), ggml_nbytes(gate[0]));
  EXPECT_EQ(other->buffer, rest);
  EXPECT_EQ(gate[1]->buffer, wb.buffer);

  // "Read the file": distinct bytes into each matrix, where it lies.
  const size_t bytes = ggml_nbytes(gate[0]);
  std::vector<std::vector<uint8_t>> data;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> b(bytes);
    for (size_t j = 0; j < bytes; ++j) b[j] = static_cast<uint8_t>(j * 7 + static_cast<size_t>(i) * 31);
    data.push_back(b);
  }
  for (int l = 0; l < 2; ++l) {
    ggml_backend_tensor_set(gate[l], data[2 * l].data(), 0, bytes);
    ggml_backend_tensor_set(up[l], data[2 * l + 1].data(), 0, bytes);
  }
  auto expect_pair = [&](int l) {
    std::vector<uint8_t> got(2 * bytes);
    ggml_backend_tensor_get(packed[l], got.data(), 0, got.size());
    EXPECT_TRUE(std::equal(data[2 * l].begin(), data[2 * l].end(), got.begin())) << l;
    EXPECT_TRUE(std::equal(data[2 * l + 1].begin(), data[2 * l + 1].end(), got.begin() + bytes)) << l;
  };

  ASSERT_TRUE(pack_gate_up(backend_, kHidden, kInter, entries, wb, "test"));
  EXPECT_EQ(packed[0]->data, gate[0]->data);
  EXPECT_EQ(packed[1]->data, gate[1]->data);
  EXPECT_EQ(ggml_backend_buffer_get_usage(wb.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  for (int l = 0; l < 2; ++l) expect_pair(l);

  // A load that converted one matrix after the read: its pair is copied from the new tensor.
  WeightBuffer wb2;
  place_gate_up(backend_, kHidden, kInter, entries, wb2);  // already placed: read where they are
  GraphContext g;
  ggml_tensor* replaced = g.zeros({kHidden, kInter}, GGML_TYPE_Q8_0);
  ggml_backend_tensor_set(replaced, data[3].data(), 0, bytes);
  data[0] = data[3];
  ggml_tensor* repacked[2] = {nullptr, nullptr};
  ASSERT_TRUE(pack_gate_up(backend_, kHidden, kInter,
                           {{replaced, up[0], &repacked[0]}, {gate[1], up[1], &repacked[1]}}, wb2, "test"));
  packed[0] = repacked[0];
  packed[1] = repacked[1];
  EXPECT_NE(packed[0]->data, replaced->data);
  for (int l = 0; l < 2; ++l) expect_pair(l);

  // A rewrite that replaced a placed matrix before packing: the store it was placed in is freed, so
  // the matrices left in it move with their bytes to the copy and the replaced one is let go.
  ggml_context* read = ggml_init(ip);
  ggml_tensor* gate2[2];
  ggml_tensor* up2[2];
  for (int l = 0; l < 2; ++l) {
    gate2[l] = ggml_new_tensor_2d(read, GGML_TYPE_Q8_0, kHidden, kInter);
    up2[l] = ggml_new_tensor_2d(read, GGML_TYPE_Q8_0, kHidden, kInter);
  }
  WeightBuffer wb4;
  place_gate_up(backend_, kHidden, kInter,
                {{gate2[0], up2[0], &repacked[0]}, {gate2[1], up2[1], &repacked[1]}}, wb4);
  ASSERT_EQ(up2[0]->buffer, wb4.buffer);
  for (int l = 0; l < 2; ++l) {
    ggml_backend_tensor_set(gate2[l], data[2 * l].data(), 0, bytes);
    ggml_backend_tensor_set(up2[l], data[2 * l + 1].data(), 0, bytes);
  }
  ggml_tensor* converted = g.zeros({kHidden, kInter}, GGML_TYPE_Q8_0);
  ggml_backend_tensor_set(converted, data[3].data(), 0, bytes);
  ASSERT_TRUE(pack_gate_up(backend_, kHidden, kInter,
                           {{converted, up2[0], &packed[0]}, {gate2[1], up2[1], &packed[1]}}, wb4, "test"));
  for (int l = 0; l < 2; ++l) expect_pair(l);
  EXPECT_EQ(gate2[0]->data, nullptr);
  EXPECT_EQ(gate2[0]->buffer, nullptr);
  const std::pair<ggml_tensor*, int> kept[] = {{up2[0], 1}, {gate2[1], 2}, {up2[1], 3}};
  for (const auto& [t, d] : kept) {
    EXPECT_EQ(t->buffer, wb4.buffer) << d;
    std::vector<uint8_t> got(bytes);
    ggml_backend_tensor_get(t, got.data(), 0, bytes);
    EXPECT_EQ(got, data[static_cast<size_t>(d)]) << d;
  }

  // Entries that cannot be packed are not placed, and packing refuses them as before.
  LogLines log;
  ggml_tensor* f16 = ggml_new_tensor_2d(weights, GGML_TYPE_F16, kHidden, kInter);
  ggml_tensor* dest = nullptr;
  WeightBuffer wb3;
  place_gate_up(backend_, kHidden, kInter, {{f16, gate[0], &dest}}, wb3);
  EXPECT_EQ(wb3.buffer, nullptr);
  EXPECT_EQ(f16->data, nullptr);
  EXPECT_FALSE(pack_gate_up(backend_, kHidden, kInter, {{f16, gate[0], &dest}}, wb3, "test"));
  EXPECT_EQ(log.lines.back().second, "test: pack_gate_up entry 0 gate/up type mismatch (1 vs 8)");
  EXPECT_EQ(dest, nullptr);

  wb.release();
  wb2.release();
  wb3.release();
  wb4.release();
  ggml_free(read);
  ggml_backend_buffer_free(rest);
  ggml_free(weights);
}

constexpr int kEmbd = 16, kHeads = 4, kKvHeads = 2, kHeadDim = 4, kFf = 8;

struct Decoder {
  DecoderLayerWeights w;
  DecoderHparams hp;
  explicit Decoder(GraphContext& g) {
    w.attn_norm = g.seeded_tensor(80, {kEmbd}, 1.0);
    w.ffn_norm = g.seeded_tensor(81, {kEmbd}, 1.0);
    w.wq = g.seeded_tensor(82, {kEmbd, kHeads * kHeadDim}, 0.3);
    w.wk = g.seeded_tensor(83, {kEmbd, kKvHeads * kHeadDim}, 0.3);
    w.wv = g.seeded_tensor(84, {kEmbd, kKvHeads * kHeadDim}, 0.3);
    w.wo = g.seeded_tensor(85, {kHeads * kHeadDim, kEmbd}, 0.3);
    w.q_norm = g.seeded_tensor(86, {kHeadDim}, 1.0);
    w.k_norm = g.seeded_tensor(87, {kHeadDim}, 1.0);
    w.gate_up = g.seeded_tensor(88, {kEmbd, 2 * kFf}, 0.3);
    w.down = g.seeded_tensor(89, {kFf, kEmbd}, 0.3);
    hp.n_head = kHeads;
    hp.n_head_kv = kKvHeads;
    hp.head_dim = kHeadDim;
    hp.n_ctx_orig = 4096;
    hp.rms_eps = 1e-6f;
    hp.rope_base = 10000.0f;
  }
};

// Input columns first .. first + n - 1 of the reference's x.
ggml_tensor* input_columns(GraphContext& g, int first, int n) {
  std::vector<float> v(static_cast<size_t>(n * kEmbd));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = testing::seeded(static_cast<int64_t>(first * kEmbd) + static_cast<int64_t>(i), 90, 1.0);
  return g.values({kEmbd, n}, v);
}

ggml_tensor* i32s(GraphContext& g, std::vector<int32_t> v) {
  ggml_tensor* t = ggml_new_tensor_1d(g.get(), GGML_TYPE_I32, static_cast<int64_t>(v.size()));
  std::copy(v.begin(), v.end(), static_cast<int32_t*>(t->data));
  return t;
}
ggml_tensor* i64s(GraphContext& g, std::vector<int64_t> v) {
  ggml_tensor* t = ggml_new_tensor_1d(g.get(), GGML_TYPE_I64, static_cast<int64_t>(v.size()));
  std::copy(v.begin(), v.end(), static_cast<int64_t*>(t->data));
  return t;
}
ggml_tensor* causal_mask(GraphContext& g, int n_kv, int t, int n_past) {
  ggml_tensor* m = ggml_new_tensor_2d(g.get(), GGML_TYPE_F16, n_kv, t);
  EXPECT_TRUE(causal_lm::build_prefill_mask(static_cast<ggml_fp16_t*>(m->data), n_kv, t, n_past));
  return m;
}

void expect_columns(const ggml_tensor* out, const testing::Golden& want, int first, double tol) {
  ASSERT_NE(out, nullptr);
  const std::vector<float> got = testing::read_f32(out);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want.values[static_cast<size_t>(first * kEmbd) + i], tol) << "element " << i;
}

TEST_F(CausalLmGraph, PromptBlockMatchesTheReference) {
  const testing::Golden want = read_golden("decoder_block");
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    GraphContext g;
    Decoder dec(g);
    KvCache cache;
    ASSERT_TRUE(causal_lm::kv_init(cache, backend_, 8, kHeadDim, kKvHeads, 1, 0));
    ggml_cgraph* graph = ggml_new_graph(g.get());
    ggml_tensor* out =
        causal_lm::block_prefill(g.get(), graph, input_columns(g, 0, 4), dec.w, dec.hp, cache, 0, 4,
                                 causal_mask(g, 4, 4, 0), i32s(g, {0, 1, 2, 3}), flash, false, 0, 1);
    ASSERT_TRUE(g.compute(out, 2, graph));
    testing::expect_matches(out, want, flash ? 2e-3 : 2e-4);

    // last_only keeps the final position.
    ggml_cgraph* g2 = ggml_new_graph(g.get());
    ggml_tensor* last =
        causal_lm::block_prefill(g.get(), g2, input_columns(g, 0, 4), dec.w, dec.hp, cache, 0, 4,
                                 causal_mask(g, 4, 4, 0), i32s(g, {0, 1, 2, 3}), flash, true, 0, 1);
    ASSERT_TRUE(g.compute(last, 2, g2));
    EXPECT_EQ(last->ne[1], 1);
    expect_columns(last, want, 3, flash ? 2e-3 : 2e-4);
    cache.release();
  }
}

TEST_F(CausalLmGraph, PromptThenStepAndVerifyContinueTheCache) {
  const testing::Golden want = read_golden("decoder_block");
  GraphContext g;
  Decoder dec(g);
  KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init(cache, backend_, 8, kHeadDim, kKvHeads, 1, 0));
  ggml_cgraph* g1 = ggml_new_graph(g.get());
  ggml_tensor* p = causal_lm::block_prefill(g.get(), g1, input_columns(g, 0, 3), dec.w, dec.hp, cache, 0, 3,
                                            causal_mask(g, 3, 3, 0), i32s(g, {0, 1, 2}), false, false, 0, 1);
  ASSERT_TRUE(g.compute(p, 2, g1));
  ggml_cgraph* g2 = ggml_new_graph(g.get());
  ggml_tensor* zeros = g.zeros({4, 1}, GGML_TYPE_F16);
  ggml_tensor* s = causal_lm::block_step(g.get(), g2, input_columns(g, 3, 1), dec.w, dec.hp, cache, 0, 4,
                                         zeros, i32s(g, {3}), i64s(g, {3}), false);
  ASSERT_TRUE(g.compute(s, 2, g2));
  expect_columns(s, want, 3, 2e-4);

  // Verify rewrites rows 2 and 3 and attends causally over four rows.
  ggml_cgraph* g3 = ggml_new_graph(g.get());
  ggml_tensor* v = causal_lm::block_verify(g.get(), g3, input_columns(g, 2, 2), dec.w, dec.hp, cache, 0, 2, 4,
                                           causal_mask(g, 4, 2, 2), i32s(g, {2, 3}), i64s(g, {2, 3}), true);
  ASSERT_TRUE(g.compute(v, 2, g3));
  expect_columns(v, want, 2, 2e-3);
  cache.release();
}

// The engine runs products of few columns that read one right-hand side and follow one another as
// one job; a step's projections must therefore come one after another, ahead of their norms.
TEST_F(CausalLmGraph, AStepsProjectionsFollowOneAnotherInItsGraph) {
  GraphContext g;
  Decoder dec(g);
  KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init(cache, backend_, 8, kHeadDim, kKvHeads, 1, 0));
  ggml_cgraph* graph = ggml_new_graph(g.get());
  ASSERT_NE(causal_lm::block_step(g.get(), graph, input_columns(g, 3, 1), dec.w, dec.hp, cache, 0, 4,
                                  g.zeros({4, 1}, GGML_TYPE_F16), i32s(g, {3}), i64s(g, {3}), true),
            nullptr);
  std::vector<const ggml_tensor*> computed;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    const ggml_tensor* n = ggml_graph_node(graph, i);
    if (n->op != GGML_OP_NONE && n->op != GGML_OP_VIEW && n->op != GGML_OP_RESHAPE &&
        n->op != GGML_OP_PERMUTE && n->op != GGML_OP_TRANSPOSE)
      computed.push_back(n);
  }
  size_t first = 0;
  while (first < computed.size() && computed[first]->op != GGML_OP_MUL_MAT) ++first;
  ASSERT_LE(first + 3, computed.size());
  const ggml_tensor* weights[3] = {dec.w.wq, dec.w.wk, dec.w.wv};
  for (size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(computed[first + j]->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(computed[first + j]->src[0], weights[j]);
    EXPECT_EQ(computed[first + j]->src[1], computed[first]->src[1]);
  }
  cache.release();
}

TEST_F(CausalLmGraph, BatchedBlocksNeedFlashAndMatchSingleSequences) {
  LogLines log;
  const testing::Golden want = read_golden("decoder_block");
  GraphContext g;
  Decoder dec(g);
  KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init_batched(cache, backend_, 8, kHeadDim, kKvHeads, 1, 2, 0));
  ggml_cgraph* graph = ggml_new_graph(g.get());
  EXPECT_EQ(causal_lm::block_step_batched(g.get(), graph, input_columns(g, 0, 2), dec.w, dec.hp, cache, 0, 1,
                                          2, nullptr, i32s(g, {0, 0}), i64s(g, {0, 0}), false),
            nullptr);
  EXPECT_EQ(log.lines.back().second, "causal_lm block_step_batched: non-flash path unsupported");
  EXPECT_EQ(causal_lm::block_prefill_batched(g.get(), graph, input_columns(g, 0, 2), dec.w, dec.hp, cache, 0,
                                             1, 2, nullptr, i32s(g, {0, 0}), i64s(g, {0, 0}), false),
            nullptr);
  EXPECT_EQ(log.lines.back().second, "causal_lm block_prefill_batched: non-flash unsupported");

  // Two sequences holding the same four-token prompt give the reference for each.
  std::vector<float> x;
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 4 * kEmbd; ++i) x.push_back(testing::seeded(i, 90, 1.0));
  ggml_tensor* xs = g.values({kEmbd, 4, 2}, x);
  std::vector<ggml_fp16_t> mask_host(16);
  ASSERT_TRUE(causal_lm::build_prefill_mask(mask_host.data(), 4, 4, 0));
  ggml_tensor* mask = ggml_new_tensor_4d(g.get(), GGML_TYPE_F16, 4, 4, 1, 1);
  std::copy(mask_host.begin(), mask_host.end(), static_cast<ggml_fp16_t*>(mask->data));
  ggml_tensor* out = causal_lm::block_prefill_batched(g.get(), graph, xs, dec.w, dec.hp, cache, 0, 4, 2, mask,
                                                      i32s(g, {0, 1, 2, 3, 0, 1, 2, 3}),
                                                      i64s(g, {0, 1, 2, 3, 0, 1, 2, 3}), true);
  ASSERT_TRUE(g.compute(out, 2, graph));
  ASSERT_EQ(out->ne[2], 2);
  const std::vector<float> got = testing::read_f32(out);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want.values[i % want.values.size()], 2e-3) << i;
  cache.release();
}

TEST_F(CausalLmGraph, WrongShapesGiveNullNotAnAbort) {
  GraphContext g;
  Decoder dec(g);
  KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init(cache, backend_, 4, kHeadDim, kKvHeads, 1, 0));
  ggml_cgraph* graph = ggml_new_graph(g.get());
  ggml_tensor* pos = i32s(g, {0, 1, 2, 3});
  // An input of the wrong width, a prompt longer than the cache, a layer the cache does not hold.
  EXPECT_EQ(causal_lm::block_prefill(g.get(), graph, g.seeded_tensor(1, {kEmbd + 2, 4}, 1.0), dec.w, dec.hp,
                                     cache, 0, 4, causal_mask(g, 4, 4, 0), pos, false, false, 0, 1),
            nullptr);
  EXPECT_EQ(causal_lm::block_prefill(g.get(), graph, input_columns(g, 0, 4), dec.w, dec.hp, cache, 0, 5,
                                     causal_mask(g, 5, 5, 0), i32s(g, {0, 1, 2, 3, 4}), false, false, 0, 1),
            nullptr);
  EXPECT_EQ(causal_lm::block_step(g.get(), graph, input_columns(g, 0, 1), dec.w, dec.hp, cache, 1, 1, nullptr,
                                  i32s(g, {0}), i64s(g, {0}), false),
            nullptr);
  DecoderLayerWeights bad = dec.w;
  bad.gate_up = g.seeded_tensor(88, {kEmbd, 2 * kFf + 1}, 0.3);  // odd: swiglu cannot halve it
  EXPECT_EQ(causal_lm::block_prefill(g.get(), graph, input_columns(g, 0, 4), bad, dec.hp, cache, 0, 4,
                                     causal_mask(g, 4, 4, 0), pos, false, false, 0, 1),
            nullptr);
  cache.release();
}

// A step graph whose next token is a fixed function of the fed token: next(r) = r + 1, capped at 5.
struct CountingStep {
  GraphContext g;
  causal_lm::StepTensors io;
  CountingStep(int s, int window) {
    const int V = 6;
    std::vector<float> table(static_cast<size_t>(V * V), 0.0f);
    for (int r = 0; r < V; ++r) table[static_cast<size_t>(r * V + std::min(r + 1, V - 1))] = 1.0f;
    ggml_tensor* t = g.values({V, V}, table);
    io.tokens = ggml_new_tensor_1d(g.get(), GGML_TYPE_I32, s);
    io.positions = ggml_new_tensor_1d(g.get(), GGML_TYPE_I32, s);
    io.rows = ggml_new_tensor_1d(g.get(), GGML_TYPE_I64, s);
    io.mask = ggml_new_tensor_2d(g.get(), GGML_TYPE_F16, window, s);
    io.next = ggml_argmax(g.get(), ggml_get_rows(g.get(), t, io.tokens));
    io.graph = ggml_new_graph(g.get());
    ggml_build_forward_expand(io.graph, io.next);
  }
};

struct FakeSession {
  int (*abort_callback)(void*) = nullptr;
  void* abort_user_data = nullptr;
  bool aborted = false;
};

TEST_F(CausalLmGraph, GreedyLoopStopsAtEndTokenCapAndAbort) {
  ggml_backend_t backends[] = {backend_};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, false);
  ASSERT_NE(sched, nullptr);
  CountingStep step(4, 8);
  causal_lm::GenerateState st;
  st.active = {1, 1, 0, 1};
  st.last_token = {1, 0, 0, 3};
  st.position = {2, 0, 0, 5};
  std::vector<std::vector<int32_t>> out;
  causal_lm::GenerateTiming timing;
  std::vector<bool> truncated;
  FakeSession session;
  // End token 4; sequence 1 is capped at two new tokens.
  ASSERT_EQ(causal_lm::generate_batched(&session, sched, step.io, 4, 8, 4, 2, st, out, &timing, &truncated),
            0);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(out[1], (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(out[2].empty());
  EXPECT_EQ(out[3], (std::vector<int32_t>{4}));
  EXPECT_EQ(truncated, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(timing.steps, 2);

  std::vector<std::vector<int32_t>> longer;
  ASSERT_EQ(
      causal_lm::generate_batched(&session, sched, step.io, 4, 8, 4, 10, st, longer, nullptr, &truncated), 0);
  EXPECT_EQ(longer[0], (std::vector<int32_t>{2, 3, 4}));
  EXPECT_FALSE(truncated[0]);
  EXPECT_EQ(longer[1], (std::vector<int32_t>{1, 2, 3, 4}));

  session.abort_callback = [](void*) { return 1; };
  std::vector<std::vector<int32_t>> aborted;
  EXPECT_EQ(causal_lm::generate_batched(&session, sched, step.io, 4, 8, 4, 10, st, aborted, &timing, nullptr),
            13);
  EXPECT_TRUE(session.aborted);

  causal_lm::StepTensors broken = step.io;
  broken.graph = ggml_new_graph(step.g.get());
  ggml_build_forward_expand(broken.graph, nullptr);
  EXPECT_EQ(causal_lm::generate_batched<FakeSession>(nullptr, sched, broken, 4, 8, 4, 10, st, aborted,
                                                     nullptr, nullptr),
            4);
  causal_lm::GenerateState short_state = st;
  short_state.active.pop_back();
  EXPECT_EQ(causal_lm::generate_batched<FakeSession>(nullptr, sched, step.io, 4, 8, 4, 10, short_state,
                                                     aborted, nullptr, nullptr),
            1);
  ggml_backend_sched_free(sched);
}

}  // namespace
}  // namespace transcribe::blocks
