// Scaled dot-product attention over head-major blocks, with the head size optionally zero-padded
// to a multiple the kernels prefer: the flash path or the plain softmax path, the padding dropped
// again after. Shared by the encoder-decoder families whose heads are laid out [hd, n, H, S].
#pragma once

#include <ggml.h>

#include <cmath>

namespace transcribe::blocks {

// A head-major block [hd, n, H, S] made dense F32 and zero-padded to hd_p values per head.
inline ggml_tensor* prep_heads(ggml_context* ctx, ggml_tensor* t, int hd, int hd_p) {
  t = t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, t, GGML_TYPE_F32);
  if (hd_p > hd) t = ggml_pad(ctx, t, hd_p - hd, 0, 0, 0);
  return t;
}

// Keys or values for the flash path of a step's few queries: F32 rows are read where they lie, so a
// strided view of a cache (frames before heads) needs no dense copy, which at a few hundred frames
// costs more than the attention itself. Other types and padded heads go through prep_heads.
inline ggml_tensor* step_heads(ggml_context* ctx, ggml_tensor* t, int hd, int hd_p) {
  if (t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && hd_p == hd) return t;
  return prep_heads(ctx, t, hd, hd_p);
}

// Attention of q [hd_p, n, H, S] over k, v [hd_p, m, H, S] with an optional additive mask
// (F16 for the flash path, cast when it is not; F32 for the plain one), scaled by 1/sqrt(hd) of the
// unpadded head size. The result is [hd, H, n, S], dense, the padding dropped; null on failure.
inline ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                   ggml_tensor* mask, int hd, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* o = nullptr;  // [hd_p, n, H, S]
  if (flash) {
    ggml_tensor* m16 =
        mask != nullptr && mask->type != GGML_TYPE_F16 ? ggml_cast(ctx, mask, GGML_TYPE_F16) : mask;
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, m16, scale, 0.0f, 0.0f);  // [hd_p, H, n, S]
    if (fa == nullptr) return nullptr;
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    o = ggml_cont(ctx, ggml_permute(ctx, fa, 0, 2, 1, 3));
  } else {
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [m, n, H, S]
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [m, hd_p, H, S]
    o = ggml_mul_mat(ctx, vt, kq);                                       // [hd_p, n, H, S]
  }
  if (o == nullptr) return nullptr;
  ggml_tensor* u = ggml_view_4d(ctx, o, hd, o->ne[1], o->ne[2], o->ne[3], o->nb[1], o->nb[2], o->nb[3], 0);
  return ggml_cont(ctx, ggml_permute(ctx, u, 0, 2, 1, 3));  // [hd, H, n, S]
}

}  // namespace transcribe::blocks
