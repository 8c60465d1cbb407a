// Conformer graph builders against float64 references with fixed weights: the feed-forward half,
// the convolution module in its variants, the subsampling front, relative-position attention
// (square, limited context, rectangular over a cached input), the whole layer, the FastConformer
// stack's hooks over it, and the granite block attention; plus the switches and the errors that must
// not abort.
#include "blocks/conformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/block_log.h"
#include "blocks/fastconformer.h"
#include "graph_test_util.h"

namespace transcribe::blocks {
namespace {

using testing::GraphContext;
using testing::read_golden;

constexpr int64_t kD = 8, kT = 6, kFf = 16, kK = 3, kH = 2;

// The weights of make_block_golden.py's conformer_weights, in its seed order.
ConformerLayerWeights make_weights(GraphContext& g) {
  ConformerLayerWeights w;
  int seed = 100;
  const auto next = [&](std::vector<int64_t> ne, double scale) {
    return g.seeded_tensor(seed++, std::move(ne), scale);
  };
  for (int p = 0; p < 2; ++p) {
    ggml_tensor* nw = next({kD}, 1.0);
    ggml_tensor* nb = next({kD}, 0.1);
    ggml_tensor* w1 = next({kD, kFf}, 0.3);
    ggml_tensor* b1 = next({kFf}, 0.1);
    ggml_tensor* w2 = next({kFf, kD}, 0.3);
    ggml_tensor* b2 = next({kD}, 0.1);
    if (p == 0) {
      w.ff1_norm_w = nw, w.ff1_norm_b = nb, w.ff1_w1 = w1, w.ff1_b1 = b1, w.ff1_w2 = w2, w.ff1_b2 = b2;
    } else {
      w.ff2_norm_w = nw, w.ff2_norm_b = nb, w.ff2_w1 = w1, w.ff2_b1 = b1, w.ff2_w2 = w2, w.ff2_b2 = b2;
    }
  }
  w.attn_norm_w = next({kD}, 1.0);
  w.attn_norm_b = next({kD}, 0.1);
  ggml_tensor** proj[4][2] = {{&w.wq, &w.bq}, {&w.wk, &w.bk}, {&w.wv, &w.bv}, {&w.wout, &w.bout}};
  for (auto& pr : proj) {
    *pr[0] = next({kD, kD}, 0.3);
    *pr[1] = next({kD}, 0.1);
  }
  w.wpos = next({kD, kD}, 0.3);
  w.pos_bias_u = next({kD / kH, kH}, 0.2);
  w.pos_bias_v = next({kD / kH, kH}, 0.2);
  w.conv_norm_w = next({kD}, 1.0);
  w.conv_norm_b = next({kD}, 0.1);
  w.pw1_w = next({kD, 2 * kD}, 0.3);
  w.pw1_b = next({2 * kD}, 0.1);
  w.dw_w = next({kK, 1, kD}, 0.5);
  w.dw_b = next({kD}, 0.1);
  w.pw2_w = next({kD, kD}, 0.3);
  w.pw2_b = next({kD}, 0.1);
  w.bn_scale = next({kD}, 1.0);
  w.bn_shift = next({kD}, 0.1);
  w.conv_ln_w = next({kD}, 1.0);
  w.conv_ln_b = next({kD}, 0.1);
  w.out_norm_w = next({kD}, 1.0);
  w.out_norm_b = next({kD}, 0.1);
  return w;
}

ConformerOptions make_options() {
  ConformerOptions o;
  o.n_embd = kD;
  o.n_head = kH;
  o.conv_kernel = kK;
  return o;
}

class Conformer : public testing::GraphTest {};

TEST_F(Conformer, FeedForwardHalfWithAndWithoutBiases) {
  GraphContext g;
  ConformerLayerWeights w = make_weights(g);
  ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
  ggml_tensor* y =
      conformer_ff_half(g.get(), x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
  ggml_tensor* y0 =
      conformer_ff_half(g.get(), x, w.ff1_norm_w, nullptr, w.ff1_w1, nullptr, w.ff1_w2, nullptr);
  ASSERT_TRUE(g.compute(y));
  ASSERT_TRUE(g.compute(y0));
  testing::expect_matches(y, read_golden("ff_half"));
  testing::expect_matches(y0, read_golden("ff_half_nobias"));
}

struct ConvCase {
  const char* golden;
  uint8_t direct_pw, direct_dw;
  int norm_kind, left, right;
};

TEST_F(Conformer, ConvolutionModuleVariantsAgree) {
  const ConvCase cases[] = {
      {"conv_module_bn", 1, 0, 0, -1, -1},   {"conv_module_bn", 0, 0, 0, 1, 1},
      {"conv_module_bn", 1, 1, 0, -1, 4},    {"conv_module_ln", 1, 0, 1, 1, 1},
      {"conv_module_causal", 1, 0, 0, 2, 0}, {"conv_module_causal", 0, 1, 0, 2, 0},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(std::string(c.golden) + " pw=" + std::to_string(c.direct_pw) +
                 " dw=" + std::to_string(c.direct_dw));
    GraphContext g;
    ConformerLayerWeights w = make_weights(g);
    ConformerOptions o = make_options();
    o.direct_pw = c.direct_pw;
    o.direct_dw = c.direct_dw;
    o.conv_norm_kind = c.norm_kind;
    o.conv_pad_left = c.left;
    o.conv_pad_right = c.right;
    if (!c.direct_pw) {
      w.pw1_w = ggml_reshape_3d(g.get(), w.pw1_w, 1, kD, 2 * kD);
      w.pw2_w = ggml_reshape_3d(g.get(), w.pw2_w, 1, kD, kD);
    }
    ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
    ggml_tensor* y = conformer_conv_module(g.get(), x, w, o);
    ASSERT_TRUE(g.compute(y));
    testing::expect_matches(y, read_golden(c.golden));
  }
}

TEST_F(Conformer, ConvolutionCacheKeepsTheLastLeftFrames) {
  GraphContext g;
  ConformerLayerWeights w = make_weights(g);
  ConformerOptions o = make_options();
  o.conv_pad_left = 2;
  o.conv_pad_right = 0;
  o.conv_cache = g.seeded_tensor(7, {2, kD, 1}, 1.0);
  o.conv_cache_out = g.zeros({2, kD, 1});
  o.graph = ggml_new_graph(g.get());
  ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
  ggml_tensor* y = conformer_conv_module(g.get(), x, w, o);
  ASSERT_NE(y, nullptr);
  ASSERT_TRUE(g.compute(y, 2, o.graph));
  // The cache now holds the GLU outputs of the last two frames, which differ from the old cache.
  const std::vector<float> cache = testing::read_f32(o.conv_cache_out);
  const std::vector<float> before = testing::read_f32(o.conv_cache);
  EXPECT_NE(cache, before);
  // The same chunk without a cache pads with zeros and so differs in its first frames only.
  ConformerOptions plain = make_options();
  plain.conv_pad_left = 2;
  plain.conv_pad_right = 0;
  ggml_tensor* y0 = conformer_conv_module(g.get(), x, w, plain);
  ASSERT_TRUE(g.compute(y0));
  const std::vector<float> a = testing::read_f32(y), b = testing::read_f32(y0);
  for (int64_t t = 2; t < kT; ++t)
    for (int64_t c = 0; c < kD; ++c)
      EXPECT_NEAR(a[static_cast<size_t>(t * kD + c)], b[static_cast<size_t>(t * kD + c)], 1e-5);
}

PreEncodeWeights pre_encode_weights(GraphContext& g, int64_t out_in) {
  PreEncodeWeights w;
  const int64_t C = 4;
  w.conv0_w = g.seeded_tensor(11, {3, 3, 1, C}, 0.4);
  w.conv0_b = g.seeded_tensor(12, {C}, 0.1);
  w.conv2_w = g.seeded_tensor(13, {3, 3, 1, C}, 0.4);
  w.conv2_b = g.seeded_tensor(14, {C}, 0.1);
  w.conv3_w = g.seeded_tensor(15, {1, 1, C, C}, 0.4);
  w.conv3_b = g.seeded_tensor(16, {C}, 0.1);
  w.conv5_w = g.seeded_tensor(17, {3, 3, 1, C}, 0.4);
  w.conv5_b = g.seeded_tensor(18, {C}, 0.1);
  w.conv6_w = g.seeded_tensor(19, {1, 1, C, C}, 0.4);
  w.conv6_b = g.seeded_tensor(20, {C}, 0.1);
  w.out_w = g.seeded_tensor(21, {out_in, 6}, 0.3);
  w.out_b = g.seeded_tensor(22, {6}, 0.1);
  return w;
}

TEST_F(Conformer, SubsamplingFrontMatchesTheReference) {
  for (uint8_t direct : {0, 1}) {
    GraphContext g;
    PreEncodeWeights w = pre_encode_weights(g, 8);
    PreEncodeOptions o;
    o.flags[2] = direct;
    PreEncodeMasks masks;
    ggml_tensor* mel = g.seeded_tensor(10, {16, 16, 1, 1}, 1.0);
    ggml_tensor* y = conformer_pre_encode(g.get(), mel, w, o, "enc", "test", &masks);
    ASSERT_NE(y, nullptr);
    ASSERT_NE(masks.s1, nullptr);
    EXPECT_STREQ(ggml_get_name(masks.s2), "pre_encode.valid_mask.s2");
    EXPECT_EQ(masks.s1->ne[1], 8);
    EXPECT_EQ(masks.s3->ne[1], 2);
    EXPECT_STREQ(ggml_get_name(y), "enc.out");
    for (ggml_tensor* m : {masks.s1, masks.s2, masks.s3}) ggml_set_f32(m, 1.0f);
    ASSERT_TRUE(g.compute(y));
    testing::expect_matches(y, read_golden("pre_encode"));
  }
}

TEST_F(Conformer, CausalSubsamplingPadsBeforeEachStridedConvolution) {
  GraphContext g;
  PreEncodeWeights w = pre_encode_weights(g, 8);
  w.out_w = g.seeded_tensor(23, {12, 6}, 0.3);
  PreEncodeOptions o;
  o.flags[3] = 1;
  ggml_tensor* mel = g.seeded_tensor(10, {16, 16, 1, 1}, 1.0);
  ggml_tensor* y = conformer_pre_encode(g.get(), mel, w, o, nullptr, nullptr, nullptr);
  ASSERT_TRUE(g.compute(y));
  testing::expect_matches(y, read_golden("pre_encode_causal"));
}

TEST_F(Conformer, SubsamplingFrontRefusesAMismatchedProjection) {
  std::vector<std::string> lines;
  set_block_log_sink(
      [](int, const char* text, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(text); },
      &lines);
  GraphContext g;
  // 80 mel bins and 256 channels give F' = 10; a projection expecting 2048 inputs is refused.
  PreEncodeWeights w;
  w.conv0_w = g.zeros({3, 3, 1, 256});
  w.conv2_w = g.zeros({3, 3, 1, 256});
  w.conv3_w = g.zeros({1, 1, 256, 256});
  w.conv5_w = g.zeros({3, 3, 1, 256});
  w.conv6_w = g.zeros({1, 1, 256, 256});
  w.out_w = g.zeros({2048, 4});
  ggml_tensor* mel = g.zeros({40, 80, 1, 1});
  EXPECT_EQ(conformer_pre_encode(g.get(), mel, w, PreEncodeOptions{}, nullptr, nullptr, nullptr), nullptr);
  set_block_log_sink(nullptr, nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "conformer encoder: pre_encode_in mismatch: F'*C=2560 but out_w expects 2048");
}

TEST_F(Conformer, RelShiftMovesEachRowByItsQuery) {
  GraphContext g;
  ggml_tensor* s = g.values({3, 2}, {1, 2, 3, 11, 12, 13});  // rows (a0 a1 a2), (b0 b1 b2)
  ggml_tensor* r = rel_shift(g.get(), s);
  ASSERT_TRUE(g.compute(r));
  EXPECT_EQ(testing::read_f32(r), (std::vector<float>{2, 3, 0, 11, 12, 13}));
}

TEST_F(Conformer, RelativeAttentionMatchesTheGatherDefinition) {
  for (uint8_t flash : {0, 1}) {
    GraphContext g;
    ConformerLayerWeights w = make_weights(g);
    ConformerOptions o = make_options();
    o.use_flash = flash;
    o.flash_kv_type = kFlashKvAuto;
    ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
    ggml_tensor* pos = g.seeded_tensor(2, {kD, 2 * kT - 1}, 1.0);
    ggml_tensor* y = conformer::rel_pos_mhsa(g.get(), x, pos, w, o, nullptr, nullptr, nullptr);
    ASSERT_TRUE(g.compute(y));
    // Flash attention takes the position scores as an F16 mask.
    testing::expect_matches(y, read_golden("rel_pos_mhsa"), flash ? 3e-3 : 2e-4);
  }
}

TEST_F(Conformer, LimitedContextHidesFarKeys) {
  GraphContext g;
  ConformerLayerWeights w = make_weights(g);
  ConformerOptions o = make_options();
  o.att_context_left = 1;
  o.att_context_right = 1;
  ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
  ggml_tensor* pos = g.seeded_tensor(3, {kD, 3}, 1.0);
  ggml_tensor* y = conformer::rel_pos_mhsa(g.get(), x, pos, w, o, nullptr, nullptr, nullptr);
  ASSERT_TRUE(g.compute(y));
  testing::expect_matches(y, read_golden("rel_pos_mhsa_ctx1"));
}

TEST_F(Conformer, RectangularAttentionOverACachedInput) {
  GraphContext g;
  ConformerLayerWeights w = make_weights(g);
  ConformerOptions o = make_options();
  ggml_tensor* cache = g.seeded_tensor(4, {kD, 4}, 1.0);
  ggml_tensor* xn = g.seeded_tensor(5, {kD, 2}, 1.0);
  ggml_tensor* all_in = ggml_concat(g.get(), cache, xn, 1);
  ggml_tensor* pos = g.seeded_tensor(6, {kD, 7}, 1.0);
  ggml_tensor* y = conformer::rel_pos_mhsa(g.get(), all_in, pos, w, o, xn, nullptr, nullptr);
  ASSERT_TRUE(g.compute(y));
  testing::expect_matches(y, read_golden("rel_pos_mhsa_rect"));

  // A table of the wrong length is refused (2 + 4 - 1 = 5 entries needed, 4 given).
  ggml_tensor* keys = g.seeded_tensor(8, {kD, 4}, 1.0);
  ggml_tensor* q2 = g.seeded_tensor(9, {kD, 2}, 1.0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(
      conformer::rel_pos_mhsa(g.get(), keys, g.seeded_tensor(6, {kD, 4}, 1.0), w, o, q2, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "conformer rel_pos_mhsa: rectangular pos_emb length 4 != T_q + T_kv - 1 = 5\n");
}

TEST_F(Conformer, LayerMatchesTheReferenceAndReportsItsStages) {
  GraphContext g;
  ConformerLayerWeights w = make_weights(g);
  ConformerOptions o = make_options();
  ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
  ggml_tensor* pos = g.seeded_tensor(2, {kD, 2 * kT - 1}, 1.0);
  std::vector<std::string> stages;
  StageCallback cb{[](void* u, const char* stage, ggml_tensor*) {
                     static_cast<std::vector<std::string>*>(u)->push_back(stage);
                   },
                   &stages};
  ggml_tensor* y = conformer_layer(g.get(), x, pos, w, o, &cb);
  ASSERT_TRUE(g.compute(y));
  testing::expect_matches(y, read_golden("conformer_layer"));
  EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
  stages.clear();
  EXPECT_NE(conformer_layer(g.get(), x, pos, w, o, nullptr), nullptr);
  EXPECT_TRUE(stages.empty());
}

std::vector<std::string> g_kept;
void keep_name(ggml_tensor* t) {
  g_kept.emplace_back(ggml_get_name(t));
}

// The stack over a caller's frames, with every hook a family uses: the table's rows and name, the
// layer options completed once, each layer's own, each layer's output, the first layer's stages.
TEST_F(Conformer, StackHooksFeedItsLayersAndSeeThem) {
  GraphContext g;
  const std::vector<ConformerLayerWeights> layers(2, make_weights(g));
  ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
  FastConformerStackOptions so;
  so.frames = x;
  so.layer = make_options();
  so.keep_blocks = false;
  so.keep_first_stages = true;
  so.keeper = keep_name;
  so.table_name = "t.pos.in";
  std::vector<int64_t> asked;
  so.table_rows = [&](int64_t n) {
    asked.push_back(n);
    return 2 * n - 1;
  };
  int inputs = 0;
  so.layer_inputs = [&](int64_t n, ConformerOptions& opt) {
    EXPECT_EQ(n, kT);
    EXPECT_EQ(opt.n_embd, kD) << "a copy of the given options";
    ++inputs;
    return true;
  };
  std::vector<int> each;
  so.each_layer = [&](int i, ConformerOptions&) { each.push_back(i); };
  std::vector<ggml_tensor*> outs;
  so.on_layer = [&](int, ggml_tensor* y) { outs.push_back(y); };
  so.n_layers = 1;
  g_kept.clear();
  const FastConformerStack st = fastconformer_stack(g.get(), nullptr, PreEncodeWeights{}, layers, so);
  ASSERT_NE(st.out, nullptr);
  EXPECT_EQ(st.pre_encode, nullptr) << "no stem over the caller's frames";
  EXPECT_EQ(asked, std::vector<int64_t>{kT});
  EXPECT_EQ(inputs, 1);
  EXPECT_EQ(each, std::vector<int>{0}) << "n_layers builds the first layer only";
  EXPECT_EQ(outs, std::vector<ggml_tensor*>{st.out});
  ASSERT_NE(st.pos_in, nullptr);
  EXPECT_STREQ(ggml_get_name(st.pos_in), "t.pos.in");
  EXPECT_EQ(st.pos_in->ne[1], 2 * kT - 1);
  EXPECT_EQ(g_kept,
            (std::vector<std::string>{"t.pos.in", "enc.block.0.after_ff1", "enc.block.0.after_attn",
                                      "enc.block.0.after_conv", "enc.block.0.after_ff2", "enc.block.0.out"}));
  for (ggml_tensor* t : st.first_stages) EXPECT_NE(t, nullptr);
  EXPECT_EQ(st.first_stages[4], st.out);
  // The table's values as the layer test gives them: the stack's layer is that layer.
  const ggml_tensor* pos = g.seeded_tensor(2, {kD, 2 * kT - 1}, 1.0);
  std::memcpy(ggml_get_data(st.pos_in), ggml_get_data(pos), ggml_nbytes(pos));
  ASSERT_TRUE(g.compute(st.out));
  testing::expect_matches(st.out, read_golden("conformer_layer"));
}

// Each hook that refuses says which piece failed, and nothing after it is built.
TEST_F(Conformer, StackSaysWhichPieceFailed) {
  GraphContext g;
  const std::vector<ConformerLayerWeights> layers(2, make_weights(g));
  ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
  const auto base = [&] {
    FastConformerStackOptions so;
    so.frames = x;
    so.layer = make_options();
    return so;
  };
  FastConformerStackOptions so = base();
  so.after_stem = [](ggml_tensor*) -> ggml_tensor* { return nullptr; };
  EXPECT_EQ(fastconformer_stack(g.get(), nullptr, PreEncodeWeights{}, layers, so).failed,
            FastConformerStack::frames);
  so = base();
  bool built = false;
  so.layer_inputs = [](int64_t, ConformerOptions&) { return false; };
  so.each_layer = [&](int, ConformerOptions&) { built = true; };
  const FastConformerStack refused = fastconformer_stack(g.get(), nullptr, PreEncodeWeights{}, layers, so);
  EXPECT_EQ(refused.failed, FastConformerStack::inputs);
  EXPECT_EQ(refused.out, nullptr);
  EXPECT_FALSE(built);
  // No table and no memoised projections: the first layer cannot be built.
  so = base();
  so.table_rows = [](int64_t) -> int64_t { return 0; };
  ::testing::internal::CaptureStderr();
  const FastConformerStack no_table = fastconformer_stack(g.get(), nullptr, PreEncodeWeights{}, layers, so);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(no_table.pos_in, nullptr);
  EXPECT_EQ(no_table.failed, FastConformerStack::layer);
  // Without layers the caller's frames are the output, unless the table is asked for anyway.
  so = base();
  so.n_layers = 0;
  const FastConformerStack none = fastconformer_stack(g.get(), nullptr, PreEncodeWeights{}, layers, so);
  EXPECT_EQ(none.out, x);
  EXPECT_EQ(none.pos_in, nullptr);
  so.table_always = true;
  EXPECT_NE(fastconformer_stack(g.get(), nullptr, PreEncodeWeights{}, layers, so).pos_in, nullptr);
}

TEST_F(Conformer, BatchOfTwoGivesEachSequenceItsOwnResult) {
  for (uint8_t direct_dw : {0, 1}) {
    GraphContext g;
    ConformerLayerWeights w = make_weights(g);
    ConformerOptions o = make_options();
    o.direct_dw = direct_dw;
    ggml_tensor* x = g.seeded_tensor(1, {kD, kT}, 1.0);
    ggml_tensor* x2 = ggml_concat(g.get(), x, x, 2);
    ggml_tensor* pos = g.seeded_tensor(2, {kD, 2 * kT - 1}, 1.0);
    ggml_tensor* y = conformer_layer(g.get(), x2, pos, w, o, nullptr);
    ASSERT_TRUE(g.compute(y));
    ASSERT_EQ(y->ne[2], 2);
    const testing::Golden want = read_golden("conformer_layer");
    const std::vector<float> got = testing::read_f32(y);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want.values[i % want.values.size()],
                  2e-4 * (1.0 + std::fabs(want.values[i % want.values.size()])))
          << i;
  }
}

TEST_F(Conformer, StreamingInputCacheWritesBackTheNewestFrames) {
  for (int64_t t_new : {3, 8}) {
    SCOPED_TRACE(t_new);
    GraphContext g;
    ConformerLayerWeights w = make_weights(g);
    ConformerOptions o = make_options();
    o.input_cache = g.seeded_tensor(4, {kD, 5}, 1.0);
    o.input_cache_out = g.zeros({kD, 5});
    o.graph = ggml_new_graph(g.get());
    ggml_tensor* x = g.seeded_tensor(5, {kD, t_new}, 1.0);
    ggml_tensor* pos = g.seeded_tensor(6, {kD, t_new + 5 + t_new - 1}, 1.0);
    ggml_tensor* y = conformer_layer(g.get(), x, pos, w, o, nullptr);
    ASSERT_NE(y, nullptr);
    // The normalised new frames: after the first feed-forward half and the attention norm.
    ggml_tensor* h =
        conformer_ff_half(g.get(), x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    ggml_tensor* n = layer_norm(g.get(), h, w.attn_norm_w, w.attn_norm_b);
    ggml_build_forward_expand(o.graph, n);
    ASSERT_TRUE(g.compute(y, 2, o.graph));
    const std::vector<float> out = testing::read_f32(o.input_cache_out);
    const std::vector<float> old = testing::read_f32(o.input_cache);
    const std::vector<float> fresh = testing::read_f32(n);
    for (int64_t f = 0; f < 5; ++f) {
      for (int64_t c = 0; c < kD; ++c) {
        const float got = out[static_cast<size_t>(f * kD + c)];
        // T = 3: the last 2 cached frames, then the 3 new ones; T = 8: the last 5 new frames.
        const float want = t_new < 5
                               ? (f < 5 - t_new ? old[static_cast<size_t>((f + t_new) * kD + c)]
                                                : fresh[static_cast<size_t>((f - (5 - t_new)) * kD + c)])
                               : fresh[static_cast<size_t>((f + t_new - 5) * kD + c)];
        ASSERT_NEAR(got, want, 1e-6) << "frame " << f;
      }
    }
  }
}

TEST_F(Conformer, KeyValueCachesGiveTheSameLayerAsAnInputCache) {
  GraphContext g;
  ConformerLayerWeights w = make_weights(g);
  const int64_t L = 5, t_new = 3;
  ggml_tensor* cached = g.seeded_tensor(4, {kD, L}, 1.0);
  ggml_tensor* x = g.seeded_tensor(5, {kD, t_new}, 1.0);
  ggml_tensor* pos = g.seeded_tensor(6, {kD, t_new + L + t_new - 1}, 1.0);
  ggml_cgraph* graph = ggml_new_graph(g.get());

  ConformerOptions by_input = make_options();
  by_input.input_cache = cached;
  ggml_tensor* a = conformer_layer(g.get(), x, pos, w, by_input, nullptr);

  ConformerOptions by_kv = make_options();
  by_kv.input_cache = cached;
  by_kv.k_cache = ggml_add(g.get(), ggml_mul_mat(g.get(), w.wk, cached), w.bk);
  by_kv.v_cache = ggml_add(g.get(), ggml_mul_mat(g.get(), w.wv, cached), w.bv);
  by_kv.k_cache_out = g.zeros({kD, L});
  by_kv.v_cache_out = g.zeros({kD, L});
  by_kv.graph = graph;
  ggml_tensor* b = conformer_layer(g.get(), x, pos, w, by_kv, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ggml_build_forward_expand(graph, a);
  ASSERT_TRUE(g.compute(b, 2, graph));
  const std::vector<float> va = testing::read_f32(a), vb = testing::read_f32(b);
  for (size_t i = 0; i < va.size(); ++i) ASSERT_NEAR(va[i], vb[i], 1e-5) << i;
  // The key cache now ends with the keys of the three new frames.
  const std::vector<float> kc = testing::read_f32(by_kv.k_cache_out), old = testing::read_f32(by_kv.k_cache);
  for (int64_t c = 0; c < kD; ++c)
    EXPECT_NEAR(kc[static_cast<size_t>(c)], old[static_cast<size_t>(t_new * kD + c)], 1e-6);
}

TEST_F(Conformer, LayerWithAWrongPositionTableIsAbandonedNotCrashed) {
  GraphContext g;
  ConformerLayerWeights w = make_weights(g);
  ConformerOptions o = make_options();
  o.input_cache = g.seeded_tensor(4, {kD, 5}, 1.0);
  ggml_tensor* x = g.seeded_tensor(5, {kD, 3}, 1.0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(conformer_layer(g.get(), x, g.seeded_tensor(6, {kD, 4}, 1.0), w, o, nullptr), nullptr);
  ::testing::internal::GetCapturedStderr();
  // A weight of the wrong width: the engine refuses the product and the layer gives null.
  ConformerLayerWeights bad = w;
  bad.wq = g.seeded_tensor(1, {kD + 1, kD}, 1.0);
  EXPECT_EQ(conformer_layer(g.get(), g.seeded_tensor(1, {kD, kT}, 1.0),
                            g.seeded_tensor(2, {kD, 2 * kT - 1}, 1.0), bad, make_options(), nullptr),
            nullptr);
}

TEST_F(Conformer, ShawBlockAttentionMatchesTheReference) {
  GraphContext g;
  const int64_t d = 8, Hh = 2, dh = 4, c = 3, nb = 2, t_enc = 5, buckets = 5;
  ShawAttnWeights w;
  ggml_tensor* x = g.seeded_tensor(30, {d, t_enc}, 1.0);
  w.norm_w = g.seeded_tensor(31, {d}, 1.0);
  w.norm_b = g.seeded_tensor(32, {d}, 0.1);
  w.wq = g.seeded_tensor(33, {d, Hh * dh}, 0.3);
  w.wkv = g.seeded_tensor(34, {d, 2 * Hh * dh}, 0.3);
  w.rel_table = g.seeded_tensor(35, {dh, buckets}, 0.5);
  w.wout = g.seeded_tensor(36, {Hh * dh, d}, 0.3);
  w.bout = g.seeded_tensor(37, {d}, 0.1);
  ggml_tensor* idx = ggml_new_tensor_2d(g.get(), GGML_TYPE_I32, c, c);
  for (int64_t i = 0; i < c; ++i)
    for (int64_t j = 0; j < c; ++j)
      static_cast<int32_t*>(idx->data)[i * c + j] =
          static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(j - i, -2), 2) + 2);
  std::vector<float> mask(static_cast<size_t>(c * c * nb), 0.0f);
  for (int64_t i = 0; i < c; ++i) mask[static_cast<size_t>(c * c + i * c + 2)] = -INFINITY;
  ggml_tensor* block_mask = g.values({c, c, nb}, mask);
  ggml_tensor* pad = g.zeros({d, c * nb - t_enc, 1});
  ggml_tensor* y =
      granite_conformer::shaw_block_attn(g.get(), x, pad, idx, block_mask, w, Hh, dh, 1e-5f, c, nb, t_enc);
  ASSERT_TRUE(g.compute(y));
  testing::expect_matches(y, read_golden("shaw_block_attn"));

  std::vector<std::string> lines;
  set_block_log_sink(
      [](int, const char* text, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(text); },
      &lines);
  EXPECT_EQ(granite_conformer::shaw_block_attn(g.get(), x, nullptr, idx, block_mask, w, Hh, dh, 1e-5f, c, nb,
                                               t_enc),
            nullptr);
  set_block_log_sink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
  // T_pad equal to T_enc needs no padding tensor.
  ggml_tensor* x6 = g.seeded_tensor(30, {d, 6}, 1.0);
  EXPECT_NE(
      granite_conformer::shaw_block_attn(g.get(), x6, nullptr, idx, block_mask, w, Hh, dh, 1e-5f, c, nb, 6),
      nullptr);
}

TEST(ConformerSwitches, DirectPointwiseConvolutionChoice) {
  unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
  unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
  EXPECT_TRUE(use_direct_pw_conv("CPU"));
  EXPECT_TRUE(use_direct_pw_conv(nullptr));
  EXPECT_FALSE(use_direct_pw_conv("Vulkan0"));
  setenv("TRANSCRIBE_CONV_DIRECT_PW", "1", 1);
  EXPECT_TRUE(use_direct_pw_conv("Vulkan0"));
  setenv("TRANSCRIBE_CONV_DIRECT_PW", "0", 1);
  setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", "yes", 1);
  EXPECT_FALSE(use_direct_pw_conv("CPU"));
  unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
  unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");

  setenv("PRAVIK_TEST_ON", "", 1);
  setenv("PRAVIK_TEST_OFF", "1", 1);
  EXPECT_EQ(env_override("PRAVIK_TEST_ON", "PRAVIK_TEST_OFF", 7), 0);
  setenv("PRAVIK_TEST_ON", "true", 1);
  EXPECT_EQ(env_override("PRAVIK_TEST_ON", "PRAVIK_TEST_OFF", 7), 1);
  unsetenv("PRAVIK_TEST_ON");
  unsetenv("PRAVIK_TEST_OFF");
  EXPECT_EQ(env_override("PRAVIK_TEST_ON", "PRAVIK_TEST_OFF", 7), 7);
}

}  // namespace
}  // namespace transcribe::blocks
