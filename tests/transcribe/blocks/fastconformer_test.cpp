// The FastConformer binding through a binder that stands in for a family's: which tensors it asks
// for and in what order (the first refusal in that order is the fault a damaged file is reported
// by), the forms a file may take (biases or none, a batch or a layer norm in the convolution
// module), the extents it checks, and layer lists that grow only as far as the file backs them.
#include "blocks/fastconformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace transcribe::blocks {
namespace {

enum class Kind { f32, f32_or_f16, any };

// Hands out a tensor named as asked for every name but the absent ones; like the families'
// binders it refuses everything after its first refusal.
struct FakeBinder {
  ggml_context* ctx;
  std::set<std::string> absent;
  std::vector<std::string> asked;
  std::map<std::string, std::vector<int64_t>> extents;
  bool ok = true;

  ggml_tensor* get(const std::string& name, Kind, std::initializer_list<int64_t> ne) {
    if (!ok) return nullptr;
    asked.push_back(name);
    extents[name] = ne;
    if (absent.count(name) != 0) {
      ok = false;
      return nullptr;
    }
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_name(t, name.c_str());
    return t;
  }
  ggml_tensor* getf(Kind kind, std::initializer_list<int64_t> ne, const char* fmt, int i) {
    char name[128];
    std::snprintf(name, sizeof name, fmt, i);
    return get(name, kind, ne);
  }
};

class FastConformerBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    ggml_init_params p{4096 * ggml_tensor_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { ggml_free(ctx_); }
  FakeBinder binder(std::set<std::string> absent = {}) { return FakeBinder{ctx_, std::move(absent), {}, {}}; }

  ggml_context* ctx_ = nullptr;
};

constexpr FastConformerShape kShape{
    .channels = 4, .d_model = 8, .d_ff = 16, .conv_kernel = 3, .n_heads = 2, .freq_bins = 5, .n_layers = 2};

std::string layer0(const char* suffix) {
  return std::string("enc.blocks.0.") + suffix;
}

const char* name_of(const ggml_tensor* t) {
  return t != nullptr ? t->name : "(none)";
}

TEST_F(FastConformerBinding, TheFirstFaultInEachFamilysOrderIsTheOneReported) {
  // A file missing a bias and a later weight of the same layer.
  const std::set<std::string> absent = {layer0("ff1.linear1.bias"), layer0("ff2.linear1.weight")};
  struct Case {
    BiasOrder order;
    std::string refused;
  };
  for (const Case& c : {Case{BiasOrder::with_weights, layer0("ff1.linear1.bias")},
                        Case{BiasOrder::after_layer, layer0("ff2.linear1.weight")}}) {
    SCOPED_TRACE(c.refused);
    FastConformerShape s = kShape;
    s.bias_order = c.order;
    FakeBinder b = binder(absent);
    PreEncodeWeights pre;
    std::vector<FastConformerLayer> layers;
    EXPECT_FALSE(bind_fastconformer<Kind>(b, s, pre, layers));
    EXPECT_EQ(b.asked.back(), c.refused);
  }
}

TEST_F(FastConformerBinding, BiasesStandBesideTheirWeightsOrAfterTheLayer) {
  for (BiasOrder order : {BiasOrder::with_weights, BiasOrder::after_layer}) {
    FastConformerShape s = kShape;
    s.n_layers = 1;
    s.bias_order = order;
    FakeBinder b = binder();
    PreEncodeWeights pre;
    std::vector<FastConformerLayer> layers;
    ASSERT_TRUE(bind_fastconformer<Kind>(b, s, pre, layers));
    ASSERT_EQ(layers.size(), 1u);
    // The same tensors either way: 12 of the pre-encoder, 39 of the layer.
    EXPECT_EQ(b.asked.size(), 12u + 39u);
    const auto at = [&](const std::string& n) { return std::find(b.asked.begin(), b.asked.end(), n); };
    const bool beside = at(layer0("ff1.linear1.bias")) == at(layer0("ff1.linear1.weight")) + 1;
    EXPECT_EQ(beside, order == BiasOrder::with_weights);
    if (order == BiasOrder::after_layer) {
      // The biases in their own order, after the output norm.
      const std::vector<std::string> tail(b.asked.end() - 11, b.asked.end());
      EXPECT_EQ(tail.front(), layer0("ff1.linear1.bias"));
      EXPECT_EQ(tail.back(), layer0("ff2.linear2.bias"));
      EXPECT_EQ(*(b.asked.end() - 12), layer0("norm_out.bias"));
    }
    const ConformerLayerWeights& l = layers[0].w;
    EXPECT_STREQ(name_of(l.ff1_b1), layer0("ff1.linear1.bias").c_str());
    EXPECT_STREQ(name_of(l.pw1_b), layer0("conv.pointwise1.bias").c_str());
    EXPECT_STREQ(name_of(l.ff2_b2), layer0("ff2.linear2.bias").c_str());
  }
}

TEST_F(FastConformerBinding, FileFormsChooseWhatIsAskedFor) {
  struct Case {
    const char* name;
    bool biases;
    bool layer_norm;
    size_t asked;  // of layer 0
  };
  for (const Case& c : {Case{"biases and batch norm", true, false, 39}, Case{"no biases", false, false, 28},
                        Case{"layer norm", true, true, 37}, Case{"neither", false, true, 26}}) {
    SCOPED_TRACE(c.name);
    FastConformerShape s = kShape;
    s.n_layers = 1;
    s.biases = c.biases;
    s.conv_layer_norm = c.layer_norm;
    s.bias_order = BiasOrder::after_layer;
    FakeBinder b = binder();
    PreEncodeWeights pre;
    std::vector<ConformerLayerWeights> layers;
    std::vector<BatchNormStats> batch_norm;
    ASSERT_TRUE(bind_fastconformer<Kind>(b, s, pre, layers, batch_norm));
    ASSERT_EQ(layers.size(), 1u);
    ASSERT_EQ(batch_norm.size(), 1u);
    EXPECT_EQ(b.asked.size() - 12, c.asked);
    const ConformerLayerWeights& l = layers[0];
    const BatchNormStats& bn = batch_norm[0];
    EXPECT_EQ(l.bq != nullptr, c.biases);
    EXPECT_EQ(l.dw_b != nullptr, c.biases);
    EXPECT_EQ(l.ff2_b1 != nullptr, c.biases);
    EXPECT_NE(l.ff1_norm_b, nullptr);  // norms keep their shift whatever the biases
    // The stored "conv.bn" pair is the layer norm's or the batch norm's; only the latter has
    // running statistics, and nothing is folded at binding.
    EXPECT_STREQ(name_of(c.layer_norm ? l.conv_ln_w : bn.weight), layer0("conv.bn.weight").c_str());
    EXPECT_STREQ(name_of(c.layer_norm ? l.conv_ln_b : bn.bias), layer0("conv.bn.bias").c_str());
    EXPECT_EQ(bn.running_var != nullptr, !c.layer_norm);
    EXPECT_EQ(l.conv_ln_w != nullptr, c.layer_norm);
    EXPECT_EQ(l.bn_scale, nullptr);
  }
}

TEST_F(FastConformerBinding, ChecksTheExtentsOfTheGeometry) {
  FakeBinder b = binder();
  PreEncodeWeights pre;
  std::vector<FastConformerLayer> layers;
  ASSERT_TRUE(bind_fastconformer<Kind>(b, kShape, pre, layers));
  using V = std::vector<int64_t>;
  EXPECT_EQ(b.extents["enc.pre_encode.conv.3.weight"], (V{1, 1, 4, 4}));
  EXPECT_EQ(b.extents["enc.pre_encode.out.weight"], (V{4 * 5, 8}));  // channels x the bins left
  EXPECT_EQ(b.extents["enc.blocks.1.attn.pos_bias_u"], (V{4, 2}));   // head width x heads
  EXPECT_EQ(b.extents["enc.blocks.1.conv.pointwise1.weight"], (V{1, 8, 16}));
  EXPECT_EQ(b.extents["enc.blocks.1.conv.depthwise.weight"], (V{3, 1, 8}));
  EXPECT_EQ(b.extents["enc.blocks.1.ff2.linear1.weight"], (V{8, 16}));
  EXPECT_EQ(b.extents["enc.blocks.1.conv.pointwise1.bias"], (V{16}));
}

TEST_F(FastConformerBinding, LayerListsGrowOnlyAsFarAsTheFileGoes) {
  // A layer count far beyond the file: the list ends at the first layer the file lacks.
  FastConformerShape s = kShape;
  s.n_layers = 2000000000;
  FakeBinder b = binder({"enc.blocks.2.norm_ff1.weight"});
  PreEncodeWeights pre;
  std::vector<ConformerLayerWeights> layers;
  std::vector<BatchNormStats> batch_norm;
  EXPECT_FALSE(bind_fastconformer<Kind>(b, s, pre, layers, batch_norm));
  EXPECT_EQ(layers.size(), 3u);
  EXPECT_EQ(batch_norm.size(), 3u);
  // A refused pre-encoder binds no layer at all.
  FakeBinder early = binder({"enc.pre_encode.out.bias"});
  std::vector<FastConformerLayer> none(4);
  EXPECT_FALSE(bind_fastconformer<Kind>(early, kShape, pre, none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(early.asked.back(), "enc.pre_encode.out.bias");
}

}  // namespace
}  // namespace transcribe::blocks
