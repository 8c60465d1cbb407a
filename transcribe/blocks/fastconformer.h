// The FastConformer encoder's weights as the encoder-decoder and audio-LM families store them
// ("enc.pre_encode.*" and "enc.blocks.<i>.*"): the layer record with its unfolded batch norm, the
// one binding of those tensors and the load-time rewrites every such family makes (the batch norm
// folded, the F16 pointwise kernels picked out for their F32 copies). The binding is a template over
// the core's weight binder, which the blocks do not link, so each family hands in its own.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "blocks/conformer.h"

namespace transcribe::blocks {

// One conformer layer with its convolution's batch norm as stored (folded at load time).
struct FastConformerLayer {
  ConformerLayerWeights w;
  ggml_tensor* bn_weight = nullptr;
  ggml_tensor* bn_bias = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
};

// The extents the binding checks every tensor against.
struct FastConformerShape {
  int64_t channels = 0;     // of the subsampling convolutions
  int64_t d_model = 0;      // of the conformer layers
  int64_t d_ff = 0;         // of their feed-forward halves
  int64_t conv_kernel = 0;  // of their depthwise convolution
  int64_t n_heads = 1;
  int64_t n_mels = 0;
  int64_t subsampling = 1;  // the pre-encoder's factor
  int32_t n_layers = 0;
};

// Binds the pre-encoder and the layers through b, which offers get(name, kind, ne),
// getf(kind, ne, fmt, i) and ok (false after the first refusal, which it logs); Kind names the
// storage kinds f32, f32_or_f16 and any. Layers are added as their tensors are found, so a layer
// count the file cannot back fails at its first missing tensor instead of sizing a list by it.
template <class Kind, class Binder>
bool bind_fastconformer(Binder& b, const FastConformerShape& s, PreEncodeWeights& pre,
                        std::vector<FastConformerLayer>& layers) {
  const int64_t C = s.channels, E = s.d_model, F = s.d_ff, K = s.conv_kernel, H = s.n_heads;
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
  pre.out_w = b.get("enc.pre_encode.out.weight", Kind::any, {C * (s.n_mels / s.subsampling), E});
  pre.out_b = b.get("enc.pre_encode.out.bias", Kind::f32, {E});
  if (!b.ok) return false;

  layers.clear();
  for (int i = 0; i < s.n_layers && b.ok; ++i) {
    FastConformerLayer& e = layers.emplace_back();
    ConformerLayerWeights& l = e.w;
    l.ff1_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff1.weight", i);
    l.ff1_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff1.bias", i);
    l.ff1_w1 = b.getf(Kind::any, {E, F}, "enc.blocks.%d.ff1.linear1.weight", i);
    l.ff1_b1 = b.getf(Kind::f32, {F}, "enc.blocks.%d.ff1.linear1.bias", i);
    l.ff1_w2 = b.getf(Kind::any, {F, E}, "enc.blocks.%d.ff1.linear2.weight", i);
    l.ff1_b2 = b.getf(Kind::f32, {E}, "enc.blocks.%d.ff1.linear2.bias", i);
    l.attn_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_attn.weight", i);
    l.attn_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_attn.bias", i);
    l.wq = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_q.weight", i);
    l.bq = b.getf(Kind::f32, {E}, "enc.blocks.%d.attn.linear_q.bias", i);
    l.wk = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_k.weight", i);
    l.bk = b.getf(Kind::f32, {E}, "enc.blocks.%d.attn.linear_k.bias", i);
    l.wv = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_v.weight", i);
    l.bv = b.getf(Kind::f32, {E}, "enc.blocks.%d.attn.linear_v.bias", i);
    l.wout = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_out.weight", i);
    l.bout = b.getf(Kind::f32, {E}, "enc.blocks.%d.attn.linear_out.bias", i);
    l.wpos = b.getf(Kind::any, {E, E}, "enc.blocks.%d.attn.linear_pos.weight", i);
    l.pos_bias_u = b.getf(Kind::f32, {E / H, H}, "enc.blocks.%d.attn.pos_bias_u", i);
    l.pos_bias_v = b.getf(Kind::f32, {E / H, H}, "enc.blocks.%d.attn.pos_bias_v", i);
    l.conv_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_conv.weight", i);
    l.conv_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_conv.bias", i);
    l.pw1_w = b.getf(Kind::f32_or_f16, {1, E, 2 * E}, "enc.blocks.%d.conv.pointwise1.weight", i);
    l.pw1_b = b.getf(Kind::f32, {2 * E}, "enc.blocks.%d.conv.pointwise1.bias", i);
    l.dw_w = b.getf(Kind::f32_or_f16, {K, 1, E}, "enc.blocks.%d.conv.depthwise.weight", i);
    l.dw_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.depthwise.bias", i);
    l.pw2_w = b.getf(Kind::f32_or_f16, {1, E, E}, "enc.blocks.%d.conv.pointwise2.weight", i);
    l.pw2_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.pointwise2.bias", i);
    e.bn_weight = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.weight", i);
    e.bn_bias = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.bias", i);
    e.bn_mean = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.running_mean", i);
    e.bn_var = b.getf(Kind::f32, {E}, "enc.blocks.%d.conv.bn.running_var", i);
    l.ff2_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff2.weight", i);
    l.ff2_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_ff2.bias", i);
    l.ff2_w1 = b.getf(Kind::any, {E, F}, "enc.blocks.%d.ff2.linear1.weight", i);
    l.ff2_b1 = b.getf(Kind::f32, {F}, "enc.blocks.%d.ff2.linear1.bias", i);
    l.ff2_w2 = b.getf(Kind::any, {F, E}, "enc.blocks.%d.ff2.linear2.weight", i);
    l.ff2_b2 = b.getf(Kind::f32, {E}, "enc.blocks.%d.ff2.linear2.bias", i);
    l.out_norm_w = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_out.weight", i);
    l.out_norm_b = b.getf(Kind::f32, {E}, "enc.blocks.%d.norm_out.bias", i);
  }
  return b.ok;
}

// An F32 tensor's data copied to the host; false (out untouched) for another type or a tensor
// without data.
bool read_host_f32(const ggml_tensor* t, std::vector<float>& out);

// Folds each layer's stored batch norm (eps 1e-5) into the scale and shift its convolution module
// reads (w.bn_scale, w.bn_shift): F32 tensors of d_model values made in a new context `ctx`, their
// data in `buffer` on the last of `backends` (the CPU). True with no layers. False when there is no
// backend or a table cannot be made or read; what was made stays in ctx and buffer for the caller
// to free.
bool fold_fastconformer_batch_norm(std::vector<FastConformerLayer>& layers, int64_t d_model,
                                   const std::vector<ggml_backend_t>& backends, ggml_context*& ctx,
                                   ggml_backend_buffer_t& buffer);

// The layers' F16 pointwise-convolution kernels (pw1, then pw2 of each layer) as (slot, tensor)
// pairs, for the F32 copies the direct convolution wants.
std::vector<std::pair<ggml_tensor**, ggml_tensor*>> fastconformer_f16_pointwise(
    std::vector<FastConformerLayer>& layers);

}  // namespace transcribe::blocks
