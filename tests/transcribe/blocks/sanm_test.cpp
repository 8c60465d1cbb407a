// SAN-M builders against a float64 reference with fixed weights, and the sinusoidal table.
#include "blocks/sanm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph_test_util.h"

namespace transcribe::blocks {
namespace {

using testing::GraphContext;
using testing::read_golden;

constexpr int64_t kFeat = 8, kHeads = 2, kKernel = 3, kT = 5;

SanmLayerWeights sanm_weights(GraphContext& g, int64_t d0, int seed) {
  SanmLayerWeights w;
  w.norm1_w = g.seeded_tensor(seed, {d0}, 1.0);
  w.norm1_b = g.seeded_tensor(seed + 1, {d0}, 0.1);
  w.qkv_w = g.seeded_tensor(seed + 2, {d0, 3 * kFeat}, 0.3);
  w.qkv_b = g.seeded_tensor(seed + 3, {3 * kFeat}, 0.1);
  w.out_w = g.seeded_tensor(seed + 4, {kFeat, kFeat}, 0.3);
  w.out_b = g.seeded_tensor(seed + 5, {kFeat}, 0.1);
  w.fsmn_w = g.seeded_tensor(seed + 6, {kKernel, 1, kFeat}, 0.5);
  w.norm2_w = g.seeded_tensor(seed + 7, {kFeat}, 1.0);
  w.norm2_b = g.seeded_tensor(seed + 8, {kFeat}, 0.1);
  w.ff_w1 = g.seeded_tensor(seed + 9, {kFeat, 12}, 0.3);
  w.ff_b1 = g.seeded_tensor(seed + 10, {12}, 0.1);
  w.ff_w2 = g.seeded_tensor(seed + 11, {12, kFeat}, 0.3);
  w.ff_b2 = g.seeded_tensor(seed + 12, {kFeat}, 0.1);
  return w;
}

class Sanm : public testing::GraphTest {};

TEST_F(Sanm, FirstLayerThenLayerMatchTheReference) {
  for (uint8_t flash : {0, 1}) {
    GraphContext g;
    SanmOptions o;
    o.n_head = kHeads;
    o.n_feat = kFeat;
    o.kernel = kKernel;
    o.use_flash = flash;
    ggml_tensor* x = g.seeded_tensor(40, {6, kT}, 1.0);
    ggml_tensor* first = sanm_layer_first(g.get(), x, sanm_weights(g, 6, 50), o);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ne[0], kFeat);
    ggml_tensor* second = sanm_layer(g.get(), first, sanm_weights(g, kFeat, 70), o);
    ASSERT_TRUE(g.compute(second));
    testing::expect_matches(first, read_golden("sanm_layer_first"), flash ? 1e-3 : 2e-4);
    testing::expect_matches(second, read_golden("sanm_layer"), flash ? 1e-3 : 2e-4);
    // The plain layer cannot take the wider first input: its residual does not fit.
    EXPECT_EQ(sanm_layer(g.get(), x, sanm_weights(g, 6, 50), o), nullptr);
  }
}

TEST_F(Sanm, BatchOfTwoAndAnAttentionMaskThatHidesNothing) {
  GraphContext g;
  SanmOptions o;
  o.n_head = kHeads;
  o.n_feat = kFeat;
  o.kernel = kKernel;
  o.use_flash = 1;  // with a mask the soft-max path is taken
  o.attn_mask = g.zeros({kT, kT});
  ggml_tensor* x = g.seeded_tensor(40, {6, kT}, 1.0);
  ggml_tensor* x2 = ggml_concat(g.get(), x, x, 2);
  ggml_tensor* first = sanm_layer_first(g.get(), x2, sanm_weights(g, 6, 50), o);
  ASSERT_TRUE(g.compute(first));
  ASSERT_EQ(first->ne[2], 2);
  const testing::Golden want = read_golden("sanm_layer_first");
  const std::vector<float> got = testing::read_f32(first);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want.values[i % want.values.size()], 2e-4) << i;
}

TEST_F(Sanm, WrongShapesGiveNullNotAnAbort) {
  GraphContext g;
  SanmOptions o;
  o.n_head = kHeads;
  o.n_feat = kFeat;
  o.kernel = kKernel;
  SanmLayerWeights w = sanm_weights(g, kFeat, 70);
  w.fsmn_w = g.seeded_tensor(1, {kKernel, 1, kFeat + 1}, 0.5);
  EXPECT_EQ(sanm_layer(g.get(), g.seeded_tensor(3, {kFeat, kT}, 1.0), w, o), nullptr);
  SanmLayerWeights no_bias = sanm_weights(g, kFeat, 70);
  no_bias.qkv_b = nullptr;  // required
  EXPECT_EQ(sanm_attention(g.get(), g.seeded_tensor(3, {kFeat, kT}, 1.0), no_bias, o), nullptr);
}

TEST_F(Sanm, MemoryKeepsFramesAndAddsTheUnmaskedValues) {
  GraphContext g;
  ggml_tensor* v = g.seeded_tensor(3, {kFeat, 7}, 1.0);
  ggml_tensor* kernel = g.zeros({11, 1, kFeat});
  ggml_tensor* mask = g.zeros({1, 7});
  // A zero mask silences the convolution; what is left is the values themselves.
  ggml_tensor* m = fsmn_memory(g.get(), v, kernel, 11, mask);
  ASSERT_TRUE(g.compute(m));
  EXPECT_EQ(m->ne[1], 7);
  EXPECT_EQ(testing::read_f32(m), testing::read_f32(v));
}

TEST(SinusoidTable, RowsStartAtPositionOne) {
  std::vector<float> t;
  sinusoid_position_table(t, 4, 1);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(t[1], static_cast<float>(std::sin(1e-4)));
  EXPECT_FLOAT_EQ(t[2], std::cos(1.0f));
  EXPECT_FLOAT_EQ(t[3], static_cast<float>(std::cos(1e-4)));
  sinusoid_position_table(t, 6, 3);
  EXPECT_FLOAT_EQ(t[2 * 6 + 0], std::sin(3.0f));
  std::vector<float> small{9.0f};
  sinusoid_position_table(small, 2, 3);
  EXPECT_EQ(small, (std::vector<float>{9.0f, 0, 0, 0, 0, 0}));
  sinusoid_position_table(small, 8, 0);
  EXPECT_TRUE(small.empty());
  std::vector<float> odd;
  sinusoid_position_table(odd, 5, 2);
  EXPECT_EQ(odd[4], 0.0f);
  EXPECT_EQ(odd[9], 0.0f);
}

}  // namespace
}  // namespace transcribe::blocks
