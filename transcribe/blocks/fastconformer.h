// The FastConformer encoder's weights as every family on that encoder stores them
// ("enc.pre_encode.*" and "enc.blocks.<i>.*"): the layer record with its unfolded batch norm, the
// one binding of those tensors (with the forms the files take: biases or none, a batch or a layer
// norm in the convolution module), the load-time rewrites (the batch norm folded, the F16
// pointwise kernels picked out for their F32 copies) and the encoder stack the families that
// read its output whole build. The binding is a template over a weight
// binder, which the blocks do not link, so each family hands in its own, with its messages.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"

namespace transcribe::blocks {

// The four batch-norm tensors of one layer's convolution module as stored (folded at load time).
struct BatchNormStats {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* running_mean = nullptr;
  ggml_tensor* running_var = nullptr;
};

// One conformer layer with its convolution's batch norm as stored.
struct FastConformerLayer {
  ConformerLayerWeights w;
  BatchNormStats bn;
};

// Where a layer's linear and convolution biases stand in the binding order: beside their weights,
// or after all of the layer's other tensors. The order decides which fault of a damaged file is the
// one reported, so each family keeps the order its messages have always followed.
enum class BiasOrder : uint8_t { with_weights, after_layer };

// The extents the binding checks every tensor against, and the forms a file may take.
struct FastConformerShape {
  int64_t channels = 0;     // of the subsampling convolutions
  int64_t d_model = 0;      // of the conformer layers
  int64_t d_ff = 0;         // of their feed-forward halves
  int64_t conv_kernel = 0;  // of their depthwise convolution
  int64_t n_heads = 1;
  int64_t freq_bins = 0;  // frequency bins the pre-encoder leaves, which its output reads
  int32_t n_layers = 0;
  bool biases = true;  // false: a model trained without linear and convolution biases
  BiasOrder bias_order = BiasOrder::with_weights;
  // The convolution module's norm: "conv.bn.weight" and "conv.bn.bias" are a layer norm's scale and
  // shift when true (no running statistics then), a batch norm's otherwise.
  bool conv_layer_norm = false;
};

namespace detail {

// Binds layer i's tensors ("enc.blocks.<i>.*") through b, as bind_fastconformer does.
template <class Kind, class Binder>
void bind_fastconformer_layer(Binder& b, const FastConformerShape& s, int i, ConformerLayerWeights& l,
                              BatchNormStats& bn) {
  const int64_t E = s.d_model, F = s.d_ff, K = s.conv_kernel, H = s.n_heads, dh = H > 0 ? E / H : 0;
  struct Deferred {
    ggml_tensor** slot;
    int64_t n;
    const char* fmt;
  };
  Deferred later[11];  // the layer's eleven linear and convolution biases
  int n_later = 0;
  const auto bias = [&](ggml_tensor*& slot, int64_t n, const char* fmt) {
    if (!s.biases) return;
    if (s.bias_order == BiasOrder::after_layer)
      later[n_later++] = {&slot, n, fmt};
    else
      slot = b.getf(Kind::f32, {n}, fmt, i);
  };
  l.ff1_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff1.weight", i);
  l.ff1_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff1.bias", i);
  l.ff1_w1 = b.getf(Kind::any, {E, F}, "enc.blocks.%d.ff1.linear1.weight", i);
  bias(l.ff1_b1, F, "enc.blocks.%d.ff1.linear1.bias");
  l.ff1_w2 = b.getf(Kind::any, {F, E}, "enc.blocks.%d.ff1.linear2.weight", i);
  bias(l.ff1_b2, E, "enc.blocks.%d.ff1.linear2.bias");
  l.attn_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_attn.weight", i);
  l.attn_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_attn.bias", i);
  l.wq = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_q.weight", i);
  bias(l.bq, E, "enc.blocks.%d.attn.linear_q.bias");
  l.wk = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_k.weight", i);
  bias(l.bk, E, "enc.blocks.%d.attn.linear_k.bias");
  l.wv = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_v.weight", i);
  bias(l.bv, E, "enc.blocks.%d.attn.linear_v.bias");
  l.wout = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_out.weight", i);
  bias(l.bout, E, "enc.blocks.%d.attn.linear_out.bias");
  l.wpos = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_pos.weight", i);
  l.pos_bias_u = b.getf(Kind::f32, {dh, H}, "enc.blocks.%d.attn.pos_bias_u", i);
  l.pos_bias_v = b.getf(Kind::f32, {dh, H}, "enc.blocks.%d.attn.pos_bias_v", i);
  l.conv_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_conv.weight", i);
  l.conv_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_conv.bias", i);
  l.pw1_w = b.getf(Kind::f32_or_f16, {1, E, 2 * E}, "enc.blocks.%d.conv.pointwise1.weight", i);
  bias(l.pw1_b, 2 * E, "enc.blocks.%d.conv.pointwise1.bias");
  l.dw_w = b.getf(Kind::f32_or_f16, {K, 1, E}, "enc.blocks.%d.conv.depthwise.weight", i);
  bias(l.dw_b, E, "enc.blocks.%d.conv.depthwise.bias");
  l.pw2_w = b.getf(Kind::f32_or_f16, {1, E, E}, "enc.blocks.%d.conv.pointwise2.weight", i);
  bias(l.pw2_b, E, "enc.blocks.%d.conv.pointwise2.bias");
  ggml_tensor* norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.weight", i);
  ggml_tensor* norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.bias", i);
  if (s.conv_layer_norm) {
    l.conv_ln_w = norm_w;
    l.conv_ln_b = norm_b;
  } else {
    bn.weight = norm_w;
    bn.bias = norm_b;
    bn.running_mean = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.running_mean", i);
    bn.running_var = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.running_var", i);
  }
  l.ff2_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff2.weight", i);
  l.ff2_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff2.bias", i);
  l.ff2_w1 = b.getf(Kind::any, {E, F}, "enc.blocks.%d.ff2.linear1.weight", i);
  bias(l.ff2_b1, F, "enc.blocks.%d.ff2.linear1.bias");
  l.ff2_w2 = b.getf(Kind::any, {F, E}, "enc.blocks.%d.ff2.linear2.weight", i);
  bias(l.ff2_b2, E, "enc.blocks.%d.ff2.linear2.bias");
  l.out_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_out.weight", i);
  l.out_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_out.bias", i);
  for (int k = 0; k < n_later; ++k) *later[k].slot = b.getf(Kind::f32, {later[k].n}, later[k].fmt, i);
}

// The pre-encoder, then a layer for each new_layer() (a pair of references to fill) while the
// binder accepts.
template <class Kind, class Binder, class NewLayer>
bool bind_fastconformer(Binder& b, const FastConformerShape& s, PreEncodeWeights& pre, NewLayer&& new_layer) {
  const int64_t C = s.channels, E = s.d_model;
  pre.conv0_w = b.get("enc.pre_encode.conv.0.weight", Kind::f32_or_f16, {3, 3, 1, C});
  pre.conv0_b = b.get("enc.pre_encode.conv.0.bias", Kind::f32, {C});
  pre.conv2_w = b.get("enc.pre_encode.conv.2.weight", Kind::f32_or_f16, {3, 3, 1, C});
  pre.conv2_b = b.get("enc.pre_encode.conv.2.bias", Kind::f32, {C});
  pre.conv3_w = b.get("enc.pre_encode.conv.3.weight", Kind::f32_or_f16, {1, 1, C, C});
  pre.conv3_b = b.get("enc.pre_encode.conv.3.bias", Kind::f32, {C});
  pre.conv5_w = b.get("enc.pre_encode.conv.5.weight", Kind::f32_or_f16, {3, 3, 1, C});
  pre.conv5_b = b.get("enc.pre_encode.conv.5.bias", Kind::f32, {C});
  pre.conv6_w = b.get("enc.pre_encode.conv.6.weight", Kind::f32_or_f16, {1, 1, C, C});
  pre.conv6_b = b.get("enc.pre_encode.conv.6.bias", Kind::f32, {C});
  pre.out_w = b.get("enc.pre_encode.out.weight", Kind::any, {C * s.freq_bins, E});
  pre.out_b = b.get("enc.pre_encode.out.bias", Kind::f32, {E});
  if (!b.ok) return false;
  for (int i = 0; i < s.n_layers && b.ok; ++i) {
    auto [layer, bn] = new_layer();
    bind_fastconformer_layer<Kind>(b, s, i, layer, bn);
  }
  return b.ok;
}

}  // namespace detail

// Binds the pre-encoder ("enc.pre_encode.*") and the layers through b, which offers
// get(name, kind, ne), getf(kind, ne, fmt, i) and ok (false after the first refusal, which it logs
// in its family's words, under whatever prefix its file gives the names); Kind names the storage
// kinds f32, f32_or_f16 and any. Layers are added as their tensors are found, so a layer count the
// file cannot back fails at its first missing tensor instead of sizing a list by it.
template <class Kind, class Binder>
bool bind_fastconformer(Binder& b, const FastConformerShape& s, PreEncodeWeights& pre,
                        std::vector<FastConformerLayer>& layers) {
  layers.clear();
  return detail::bind_fastconformer<Kind>(b, s, pre, [&] {
    FastConformerLayer& e = layers.emplace_back();
    return std::tie(e.w, e.bn);
  });
}

// The same into a list of layers and a list of their batch norms beside it.
template <class Kind, class Binder>
bool bind_fastconformer(Binder& b, const FastConformerShape& s, PreEncodeWeights& pre,
                        std::vector<ConformerLayerWeights>& layers, std::vector<BatchNormStats>& batch_norm) {
  layers.clear();
  batch_norm.clear();
  return detail::bind_fastconformer<Kind>(b, s, pre, [&] {
    ConformerLayerWeights& l = layers.emplace_back();
    return std::tie(l, batch_norm.emplace_back());
  });
}

// An F32 tensor's data copied to the host; false (out untouched) for another type or a tensor
// without data.
bool read_host_f32(const ggml_tensor* t, std::vector<float>& out);

// Folds each layer's stored batch norm (eps 1e-5) into the scale and shift its convolution module
// reads (bn_scale, bn_shift): F32 tensors of d_model values made in a new context `ctx`, their
// data in `buffer` on the last of `backends` (the CPU). True with no layers. False when there is no
// backend or a table cannot be made or read; what was made stays in ctx and buffer for the caller
// to free.
bool fold_fastconformer_batch_norm(std::vector<FastConformerLayer>& layers, int64_t d_model,
                                   const std::vector<ggml_backend_t>& backends, ggml_context*& ctx,
                                   ggml_backend_buffer_t& buffer);
// The same for layers whose batch norms are kept in a list beside them, one for each layer.
bool fold_fastconformer_batch_norm(std::vector<ConformerLayerWeights>& layers,
                                   const std::vector<BatchNormStats>& batch_norm, int64_t d_model,
                                   const std::vector<ggml_backend_t>& backends, ggml_context*& ctx,
                                   ggml_backend_buffer_t& buffer);

// The layers' F16 pointwise-convolution kernels (pw1, then pw2 of each layer) as (slot, tensor)
// pairs, for the F32 copies the convolution over unfolded columns wants on `backend_name` (F16
// columns otherwise). None where the pointwise convolutions are matrix products, which take F16
// kernels as they are: a copy kept there held every such kernel a second time, twice as large.
std::vector<std::pair<ggml_tensor**, ggml_tensor*>> fastconformer_f16_pointwise(
    std::vector<FastConformerLayer>& layers, const char* backend_name);
std::vector<std::pair<ggml_tensor**, ggml_tensor*>> fastconformer_f16_pointwise(
    std::vector<ConformerLayerWeights>& layers, const char* backend_name);

// The encoder stack over a mel input: the subsampling stem, the relative-position table's input
// ("pos_emb.in", [d_model, 2 T - 1] for the stem's T frames) and the layers in turn, the outputs of
// the first, the middle and the last named "enc.block.<i>.out" and handed to the keeper. What
// follows the layers is the family's own. The hooks below let a family put its own steps between
// the pieces (scaling, speaker kernels, chunked masks, each layer's caches of a cache-aware stream)
// without a stack of its own; a family that sets none gets the plain stack.
struct FastConformerStackOptions {
  const char* family = "";                   // for the stem's messages
  const char* stem_name = "enc.pre_encode";  // the stem's tensors' names begin with this
  PreEncodeOptions pre;
  PreEncodeMasks* stem_masks = nullptr;  // the stem's valid-frame mask inputs of a padded batch, when given
  ConformerOptions layer;
  int n_layers = -1;          // the layers built, from the first: all of them when negative
  int mid = 0;                // the middle layer whose output is kept; -1 for none
  bool last_apart = false;    // the last layer's output is kept only when it is not the first's
  bool table_always = false;  // the table's input (and layer_inputs) is made with no layers too
  bool keep_table = true;     // the table's input goes to the keeper
  bool keep_blocks = true;    // the first, middle and last outputs are named and kept as above
  // Layer 0's stages after_ff1, after_attn, after_conv, after_ff2 and out named
  // "enc.block.0.<stage>", kept and returned in FastConformerStack::first_stages.
  bool keep_first_stages = false;
  Keeper keeper = nullptr;

  // The layers' input made by the caller (a batch whose items were subsampled apart): no stem then.
  ggml_tensor* frames = nullptr;
  // The frames the layers read, from the stem's output; null fails the stack (piece `frames`).
  std::function<ggml_tensor*(ggml_tensor* x)> after_stem;
  // The table's rows over the layers' T frames, 2 T - 1 when not given; none for 0 (the layers
  // read projections of it memoised per layer).
  std::function<int64_t(int64_t T)> table_rows;
  const char* table_name = "pos_emb.in";
  // Called once the table is made: the inputs the layers read (masks) made, and the layer options
  // (a copy of `layer`) completed; false fails the stack (piece `inputs`).
  std::function<bool(int64_t T, ConformerOptions& opt)> layer_inputs;
  // Layer i's own options (its caches), from a copy of the completed ones.
  std::function<void(int i, ConformerOptions& opt)> each_layer;
  // Each layer's output as it is built.
  std::function<void(int i, ggml_tensor* out)> on_layer;
};

struct FastConformerStack {
  enum Piece : uint8_t { none, stem, frames, table, inputs, layer };
  Piece failed = none;                // the piece that cannot be built, when out is null
  ggml_tensor* pre_encode = nullptr;  // the stem's output [d_model, T]
  ggml_tensor* pos_in = nullptr;      // null without layers (unless table_always)
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  // With keep_first_stages: layer 0's after_ff1, after_attn, after_conv, after_ff2 and out.
  ggml_tensor* first_stages[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  ggml_tensor* out = nullptr;  // the last layer's output (the layers' input without layers)
};

FastConformerStack fastconformer_stack(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& pre,
                                       const std::vector<FastConformerLayer>& layers,
                                       const FastConformerStackOptions& o);
// The same over layers whose batch norms are kept beside them.
FastConformerStack fastconformer_stack(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& pre,
                                       const std::vector<ConformerLayerWeights>& layers,
                                       const FastConformerStackOptions& o);

}  // namespace transcribe::blocks
