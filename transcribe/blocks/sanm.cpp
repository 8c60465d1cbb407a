// SAN-M encoder blocks: attention whose values also feed an FSMN memory (a depthwise convolution
// over time), added to the attention output.
#include "blocks/sanm.h"

#include <cmath>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"

namespace transcribe::blocks {

using detail::add_opt;
using detail::all;
using detail::mul_opt;

ggml_tensor* layer_norm_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (x == nullptr) return nullptr;
  return layer_norm(ctx, x, w, b, 1e-12f);
}

ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int k, ggml_tensor* mask) {
  if (!all({v, kernel})) return nullptr;
  const int64_t n_feat = v->ne[0], T = v->ne[1], B = v->ne[2];
  ggml_tensor* m = mul_opt(ctx, v, mask);
  m = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, n_feat, B]
  if (m == nullptr) return nullptr;
  const int pad = (k - 1) / 2;
  ggml_tensor* r = nullptr;
  if (B < 2) {
    r = conv1d_depthwise(ctx, kernel, m, 1, pad, 1);
    r = r ? ggml_reshape_2d(ctx, r, r->ne[0], r->ne[1]) : nullptr;
  } else {
    ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kernel->ne[0], 1, 1, n_feat);
    ggml_tensor* in = ggml_reshape_4d(ctx, m, T, 1, n_feat, B);
    r = ggml_conv_2d_dw_direct(ctx, k4, in, 1, 1, pad, 0, 1, 1);
    r = r ? ggml_reshape_3d(ctx, r, r->ne[0], n_feat, B) : nullptr;
  }
  r = ggml_cont(ctx, ggml_transpose(ctx, r));
  // The memory is added to the unmasked values.
  return ggml_add(ctx, r, v);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                            const SanmOptions& opt) {
  if (!all({x, w.qkv_w, w.qkv_b, w.out_w, w.out_b, w.fsmn_w}) || opt.n_head <= 0 || opt.n_feat <= 0)
    return nullptr;
  const int64_t nf = opt.n_feat, H = opt.n_head, dh = nf / H;
  ggml_tensor* qkv = add_opt(ctx, linear(ctx, w.qkv_w, x), w.qkv_b);  // [3 nf, T, B]
  if (qkv == nullptr) return nullptr;
  const int64_t T = qkv->ne[1], B = qkv->ne[2];
  const auto part = [&](int64_t i) {
    return ggml_view_3d(ctx, qkv, nf, T, B, qkv->nb[1], qkv->nb[2],
                        static_cast<size_t>(i * nf) * sizeof(float));
  };
  ggml_tensor* q = part(0);
  ggml_tensor* k = part(1);
  ggml_tensor* v = part(2);
  if (!all({q, k, v})) return nullptr;
  ggml_tensor* memory = fsmn_memory(ctx, ggml_cont(ctx, v), w.fsmn_w, opt.kernel, opt.fsmn_mask);
  const auto heads = [&](ggml_tensor* t) -> ggml_tensor* {
    t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), dh, H, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [dh, T, H, B]
  };
  q = heads(q);
  k = heads(k);
  v = heads(v);
  if (!all({memory, q, k, v})) return nullptr;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  ggml_tensor* out = nullptr;
  if (opt.use_flash && opt.attn_mask == nullptr) {
    out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [dh, H, T, B]
  } else {
    ggml_tensor* scores = add_opt(ctx, ggml_mul_mat(ctx, k, q), opt.attn_mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    out = ggml_mul_mat(ctx, vt, probs);
    out = ggml_permute(ctx, out, 0, 2, 1, 3);
  }
  out = ggml_reshape_3d(ctx, ggml_cont(ctx, out), nf, T, B);
  ggml_tensor* y = add_opt(ctx, linear(ctx, w.out_w, out), w.out_b);
  return ggml_add(ctx, y, memory);
}

ggml_tensor* position_wise_ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  if (!all({x, w.ff_w1, w.ff_b1, w.ff_w2, w.ff_b2})) return nullptr;
  ggml_tensor* h = add_opt(ctx, linear(ctx, w.ff_w1, x), w.ff_b1);
  h = ggml_relu(ctx, h);
  return add_opt(ctx, linear(ctx, w.ff_w2, h), w.ff_b2);
}

ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                        const SanmOptions& opt) {
  ggml_tensor* att = sanm_attention(ctx, layer_norm_opt(ctx, x, w.norm1_w, w.norm1_b), w, opt);
  ggml_tensor* h = ggml_add(ctx, x, att);
  ggml_tensor* f = h ? position_wise_ffn(ctx, layer_norm_opt(ctx, h, w.norm2_w, w.norm2_b), w) : nullptr;
  return ggml_add(ctx, h, f);
}

ggml_tensor* sanm_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                              const SanmOptions& opt) {
  ggml_tensor* h = sanm_attention(ctx, layer_norm_opt(ctx, x, w.norm1_w, w.norm1_b), w, opt);
  ggml_tensor* f = h ? position_wise_ffn(ctx, layer_norm_opt(ctx, h, w.norm2_w, w.norm2_b), w) : nullptr;
  return ggml_add(ctx, h, f);
}

void sinusoid_position_table(std::vector<float>& out, int d, int t) {
  out.resize(static_cast<size_t>(t > 0 ? t : 0) * static_cast<size_t>(d > 0 ? d : 0));
  if (d < 4 || t < 1) return;
  const int half = d / 2;
  std::vector<double> freq(static_cast<size_t>(half));
  for (int i = 0; i < half; ++i) freq[static_cast<size_t>(i)] = std::exp(-std::log(10000.0) * i / (half - 1));
  for (int row = 0; row < t; ++row) {
    const double p = row + 1;
    float* r = out.data() + static_cast<size_t>(row) * static_cast<size_t>(d);
    for (int i = 0; i < half; ++i) {
      r[i] = static_cast<float>(std::sin(p * freq[static_cast<size_t>(i)]));
      r[half + i] = static_cast<float>(std::cos(p * freq[static_cast<size_t>(i)]));
    }
  }
}

}  // namespace transcribe::blocks
