// The Granite conformer layer, its batch-norm folding and the Q-Former's window attention; see
// granite_conformer.h.
#include "blocks/granite_conformer.h"

#include <ggml-alloc.h>

#include <cmath>

#include "blocks/block_log.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"

namespace transcribe::blocks {

namespace {

using detail::all;

// Norm, pointwise to 2X, gated linear unit, depthwise convolution over time, folded batch norm,
// SiLU, pointwise back to the hidden width.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& l,
                         const GraniteConformerDims& d) {
  const int64_t H = d.hidden, C = H * d.conv_expansion, T = x->ne[1];
  ggml_tensor* y = layer_norm(ctx, x, l.norm_conv_w, l.norm_conv_b, 1e-5f);
  ggml_tensor* pw1 = ggml_reshape_2d(ctx, l.pw1_w, H, 2 * C);
  y = linear(ctx, pw1, y, l.pw1_b);
  if (y == nullptr) return nullptr;
  ggml_tensor* a = ggml_cont(ctx, ggml_view_2d(ctx, y, C, T, y->nb[1], 0));
  ggml_tensor* g = ggml_cont(ctx, ggml_view_2d(ctx, y, C, T, y->nb[1], static_cast<size_t>(C) * y->nb[0]));
  y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [T, C]
  y = conv1d_depthwise(ctx, l.dw_w, y, 1, (d.conv_kernel - 1) / 2, 1);
  y = channel_affine(ctx, y, l.bn_scale, l.bn_shift);
  y = ggml_silu(ctx, y);
  y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, T, C)));  // [C, T]
  ggml_tensor* pw2 = ggml_reshape_2d(ctx, l.pw2_w, C, H);
  return linear(ctx, pw2, y, l.pw2_b);
}

}  // namespace

ggml_tensor* granite_conformer_layer(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& l,
                                     const GraniteConformerDims& d, ggml_tensor* zero_pad, ggml_tensor* dists,
                                     ggml_tensor* mask, int n_blocks, int64_t t,
                                     GraniteConformerStages* stages) {
  if (ctx == nullptr || x == nullptr) return nullptr;
  x = conformer_ff_half(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w,
                        l.ff1_down_b);
  if (stages != nullptr) stages->post_ff1 = x;
  ShawAttnWeights aw;
  aw.norm_w = l.norm_attn_w;
  aw.norm_b = l.norm_attn_b;
  aw.wq = l.attn_q;
  aw.wkv = l.attn_kv;
  aw.rel_table = l.rel_pos;
  aw.wout = l.attn_out_w;
  aw.bout = l.attn_out_b;
  ggml_tensor* a = x ? granite_conformer::shaw_block_attn(ctx, x, zero_pad, dists, mask, aw, d.n_heads,
                                                          d.head_dim, 1e-5f, d.block_len, n_blocks, t)
                     : nullptr;
  if (a == nullptr) return nullptr;
  x = ggml_add(ctx, x, a);
  if (stages != nullptr) stages->post_attn = x;
  ggml_tensor* cv = x ? conv_module(ctx, x, l, d) : nullptr;
  x = ggml_add(ctx, x, cv);
  if (stages != nullptr) stages->post_conv = x;
  x = x ? conformer_ff_half(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w,
                            l.ff2_down_b)
        : nullptr;
  if (stages != nullptr) stages->post_ff2 = x;
  return layer_norm(ctx, x, l.norm_post_w, l.norm_post_b, 1e-5f);
}

int fold_granite_batchnorm(std::vector<GraniteConformerLayer>& layers, int64_t channels,
                           ggml_backend_t backend, ggml_context*& ctx, ggml_backend_buffer_t& buffer,
                           const char* family) {
  if (layers.empty()) return 0;
  ggml_init_params ip{2 * layers.size() * ggml_tensor_overhead() + 256, nullptr, true};
  ctx = ggml_init(ip);
  if (ctx == nullptr) {
    block_log(kBlockLogError, "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.",
              family);
    return 7;
  }
  for (GraniteConformerLayer& l : layers) {
    l.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    l.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
  }
  buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, backend) : nullptr;
  if (buffer == nullptr) {
    block_log(kBlockLogError, "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.",
              family);
    return 7;
  }
  const size_t n = static_cast<size_t>(channels);
  std::vector<float> w(n), b(n), mean(n), var(n), scale(n), shift(n);
  for (GraniteConformerLayer& l : layers) {
    ggml_backend_tensor_get(l.bn_w, w.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_b, b.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_mean, mean.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(l.bn_var, var.data(), 0, n * sizeof(float));
    for (size_t c = 0; c < n; ++c) {
      scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
      shift[c] = std::fma(-mean[c], scale[c], b[c]);
    }
    ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, n * sizeof(float));
  }
  return 0;
}

ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads,
                              int head_size) {
  if (!all({q, k, v}) || heads < 1 || head_size < 1) return nullptr;
  const int64_t nq = q->ne[1], nk = k->ne[1], nw = q->ne[2];
  const auto split = [&](ggml_tensor* t, int64_t n) -> ggml_tensor* {
    t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), head_size, heads, n, nw);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hs, n, heads, windows]
  };
  ggml_tensor* qh = split(q, nq);
  ggml_tensor* kh = split(k, nk);
  ggml_tensor* vh = split(v, nk);
  if (!all({qh, kh, vh})) return nullptr;
  ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [nk, nq, heads, windows]
  ggml_tensor* probs =
      scores ? ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(head_size)), 0.0f)
             : nullptr;
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [nk, hs, heads, windows]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                      // [hs, nq, heads, windows]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hs, heads, nq, windows]
  return ggml_reshape_3d(ctx, out, static_cast<int64_t>(heads) * head_size, nq, nw);
}

}  // namespace transcribe::blocks
