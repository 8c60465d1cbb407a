// Conformer building blocks other than attention: the macaron feed-forward half,
// convolutions through im2col or the direct depthwise kernel, the convolution module with its
// streaming cache, and the 8x subsampling front.
#include "blocks/conformer.h"

#include <cstdio>
#include <cstring>

#include "blocks/block_log.h"
#include "blocks/graph_util.h"

namespace transcribe::blocks {

using detail::add_opt;
using detail::all;
using detail::mul_opt;

ggml_tensor* conformer_ff_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                               ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  if (!all({x, w1, w2})) return nullptr;
  ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
  h = add_opt(ctx, linear(ctx, w1, h, nullptr, false), b1);
  h = ggml_silu(ctx, h);
  h = add_opt(ctx, linear(ctx, w2, h, nullptr, false), b2);
  h = ggml_scale(ctx, h, 0.5f);
  return ggml_add(ctx, x, h);
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                           int padding, int dilation) {
  if (!all({kernel, input})) return nullptr;
  ggml_tensor* cols =
      ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
  if (cols == nullptr) return nullptr;
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  if (k2 == nullptr) return nullptr;
  if (input->ne[2] == 1) {
    // The columns lead this product so that time is the first extent of the result: not a linear layer.
    // Already [T', OC, 1]: returned as the product itself, not a view of it, so that a bias added
    // next can join the product's pass.
    ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]), k2);
    if (r == nullptr) return nullptr;
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
    return r;
  }
  ggml_tensor* r = linear(ctx, k2, cols);
  if (r == nullptr) return nullptr;
  return ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
}

ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0,
                                     int s1, int p0, int p1, int d0, int d1) {
  if (!all({kernel, input})) return nullptr;
  const int64_t kw = kernel->ne[0], kh = kernel->ne[1], c = kernel->ne[3];
  const int64_t n = input->ne[3];
  ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kw, kh, 1, c);
  ggml_tensor* in = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, input->ne[2] * n);
  ggml_tensor* cols =
      all({k4, in}) ? ggml_im2col(ctx, k4, in, s0, s1, p0, p1, d0, d1, true, kernel->type) : nullptr;
  if (cols == nullptr) return nullptr;
  const int64_t ow = cols->ne[1], oh = cols->ne[2];
  cols = ggml_reshape_4d(ctx, cols, kw * kh, ow * oh, input->ne[2], n);
  ggml_tensor* kr = ggml_reshape_4d(ctx, kernel, kw * kh, 1, c, 1);
  ggml_tensor* r = ggml_mul_mat(ctx, kr, cols);
  return ggml_reshape_4d(ctx, r, ow, oh, input->ne[2], n);
}

ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                              int padding, int dilation) {
  if (!all({kernel, input})) return nullptr;
  const int64_t l = input->ne[0], c = input->ne[1], n = input->ne[2];
  ggml_tensor* in = ggml_reshape_4d(ctx, input, l, 1, c, n);
  if (in == nullptr) return nullptr;
  if (n < 2) {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, in, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    ggml_tensor* r = ggml_mul_mat(ctx, cols, kernel);
    return r ? ggml_reshape_3d(ctx, r, r->ne[0], r->ne[2], 1) : nullptr;
  }
  ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  k = ggml_reshape_4d(ctx, k, kernel->ne[0], 1, 1, kernel->ne[2]);
  ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, k, in, stride, 1, padding, 0, dilation, 1);
  return r ? ggml_reshape_3d(ctx, r, r->ne[0], c, n) : nullptr;
}

ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  if (x == nullptr) return nullptr;
  ggml_tensor* h = x;
  if (scale != nullptr) h = ggml_mul(ctx, h, ggml_reshape_4d(ctx, scale, 1, ggml_nelements(scale), 1, 1));
  if (shift != nullptr && h != nullptr)
    h = ggml_add(ctx, h, ggml_reshape_4d(ctx, shift, 1, ggml_nelements(shift), 1, 1));
  return h;
}

int env_override(const char* on_variable, const char* off_variable, int default_value) {
  if (detail::env_flag(on_variable)) return 1;
  if (detail::env_flag(off_variable)) return 0;
  return default_value;
}

bool use_direct_pw_conv(const char* backend_name) {
  if (detail::env_flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
  if (detail::env_flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
  return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

namespace {

ggml_tensor* zeros_3d(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
  ggml_tensor* z = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
  return z ? ggml_fill(ctx, z, 0.0f) : nullptr;
}

// GLU over two halves: first * sigmoid(second), each half a view of `half` rows of dimension `dim`.
ggml_tensor* glu_halves(ggml_context* ctx, ggml_tensor* y, int dim, int64_t half) {
  if (y == nullptr) return nullptr;
  ggml_tensor* a = nullptr;
  ggml_tensor* b = nullptr;
  if (dim == 0) {
    a = ggml_view_3d(ctx, y, half, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    b = ggml_view_3d(ctx, y, half, y->ne[1], y->ne[2], y->nb[1], y->nb[2],
                     static_cast<size_t>(half) * y->nb[0]);
  } else {
    a = ggml_view_3d(ctx, y, y->ne[0], half, y->ne[2], y->nb[1], y->nb[2], 0);
    b = ggml_view_3d(ctx, y, y->ne[0], half, y->ne[2], y->nb[1], y->nb[2],
                     static_cast<size_t>(half) * y->nb[1]);
  }
  b = ggml_sigmoid(ctx, b);
  return ggml_mul(ctx, a, b);
}

ggml_tensor* as_kernel_1x(ggml_context* ctx, ggml_tensor* w, int64_t d_in, int64_t d_out) {
  return ggml_reshape_3d(ctx, w, 1, d_in, d_out);
}

}  // namespace

ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerOptions& opt) {
  if (!all({x, w.pw1_w, w.dw_w, w.pw2_w})) return nullptr;
  const int64_t d = x->ne[0];
  const int64_t B = x->ne[2];

  // 1. Pointwise 1 and GLU, leaving [T, d, B].
  ggml_tensor* h = nullptr;
  if (opt.direct_pw) {
    ggml_tensor* w1 = ggml_reshape_2d(ctx, w.pw1_w, d, 2 * d);
    ggml_tensor* y = add_opt(ctx, linear(ctx, w1, x), w.pw1_b);
    h = glu_halves(ctx, y, 0, d);
    h = ggml_permute(ctx, h, 1, 0, 2, 3);
  } else {
    ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    ggml_tensor* y = conv1d_im2col(ctx, as_kernel_1x(ctx, w.pw1_w, d, 2 * d), xt, 1, 0, 1);
    if (y != nullptr && w.pw1_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * d));
    h = glu_halves(ctx, y, 1, d);
  }
  // 3. Padding: symmetric padding is the convolution's own; otherwise explicit frames.
  int left = opt.conv_pad_left, right = opt.conv_pad_right;
  if (left < 0 || right < 0) left = right = (opt.conv_kernel - 1) / 2;
  int pad = 0;
  if (left != right && opt.conv_time_mask == nullptr && opt.conv_cache == nullptr) {
    // Zero frames on either side: one pad over the GLU's frames as they lie, not a dense copy and
    // two concatenations.
    h = ggml_pad_ext(ctx, h, left, right, 0, 0, 0, 0, 0, 0);
    left = right = 0;
  } else {
    // 2. Dense frames, for the mask and the cache.
    h = ggml_cont(ctx, h);
  }
  h = mul_opt(ctx, h, opt.conv_time_mask);
  if (h == nullptr) return nullptr;
  if (left == right) {
    pad = left;
  } else {
    if (opt.conv_cache != nullptr) {
      if (left >= 1) {
        h = ggml_concat(ctx, opt.conv_cache, h, 0);
        if (h != nullptr && opt.conv_cache_out != nullptr && opt.graph != nullptr) {
          ggml_tensor* tail = ggml_view_3d(ctx, h, left, h->ne[1], h->ne[2], h->nb[1], h->nb[2],
                                           static_cast<size_t>(h->ne[0] - left) * h->nb[0]);
          ggml_tensor* copy = ggml_cpy(ctx, tail, opt.conv_cache_out);
          ggml_build_forward_expand(opt.graph, copy);
        }
      }
    } else if (left >= 1) {
      ggml_tensor* z = zeros_3d(ctx, h->type, left, h->ne[1], h->ne[2]);
      h = ggml_concat(ctx, z, h, 0);
    }
    if (h != nullptr && right >= 1) {
      ggml_tensor* z = zeros_3d(ctx, h->type, right, h->ne[1], h->ne[2]);
      h = ggml_concat(ctx, h, z, 0);
    }
    if (h == nullptr) return nullptr;
  }

  // 4. Depthwise.
  if (opt.direct_dw) {
    ggml_tensor* k = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
    k = ggml_reshape_4d(ctx, k, w.dw_w->ne[0], 1, 1, d);
    ggml_tensor* in = ggml_reshape_4d(ctx, h, h->ne[0], 1, d, B);
    ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, k, in, 1, 1, pad, 0, 1, 1);
    h = r ? ggml_reshape_3d(ctx, r, r->ne[0], d, B) : nullptr;
  } else {
    h = conv1d_depthwise(ctx, w.dw_w, h, 1, pad, 1);
  }
  if (h != nullptr && w.dw_b != nullptr) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, w.dw_b, 1, d));

  // 5. Normalisation.
  if (opt.conv_norm_kind == 1) {
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));
    h = layer_norm(ctx, h, w.conv_ln_w, w.conv_ln_b);
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));
  } else {
    h = channel_affine(ctx, h, w.bn_scale, w.bn_shift);
  }
  // 6.
  h = ggml_silu(ctx, h);
  if (h == nullptr) return nullptr;

  // 7. Pointwise 2, back to [d, T, B].
  if (opt.direct_pw) {
    ggml_tensor* ht = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));
    ggml_tensor* w2 = ggml_reshape_2d(ctx, w.pw2_w, d, d);
    return add_opt(ctx, linear(ctx, w2, ht), w.pw2_b);
  }
  ggml_tensor* y = conv1d_im2col(ctx, as_kernel_1x(ctx, w.pw2_w, d, d), h, 1, 0, 1);
  if (y != nullptr && w.pw2_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw2_b, 1, d));
  return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor* causal_pad_2d(ggml_context* ctx, uint8_t causal, ggml_tensor* x) {
  if (causal != 1 || x == nullptr) return x;
  return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

ggml_tensor* conformer_pre_encode(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& w,
                                  const PreEncodeOptions& opt, const char* name_prefix, const char* family,
                                  PreEncodeMasks* masks) {
  if (!all({mel, w.conv0_w, w.conv2_w, w.conv3_w, w.conv5_w, w.conv6_w})) return nullptr;
  char name[64];
  const auto named = [&](ggml_tensor* t, const char* stage) {
    if (t != nullptr && name_prefix != nullptr) {
      std::snprintf(name, sizeof name, "%s.%s", name_prefix, stage);
      ggml_set_name(t, name);
    }
    return t;
  };
  const bool direct_dw = opt.flags[2] != 0;
  const uint8_t causal = opt.flags[3];
  const int pad = causal == 1 ? 0 : 1;
  const int64_t B = mel->ne[3];

  const auto bias4 = [&](ggml_tensor* t, ggml_tensor* b) {
    if (t == nullptr || b == nullptr) return t;
    return ggml_add(ctx, t, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
  };
  const auto valid_mask = [&](ggml_tensor* h, const char* mask_name, ggml_tensor** slot) {
    if (h == nullptr || masks == nullptr) return h;
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, h->ne[1], 1, B);
    if (m == nullptr) return static_cast<ggml_tensor*>(nullptr);
    ggml_set_name(m, mask_name);
    ggml_set_input(m);
    *slot = m;
    return ggml_mul(ctx, h, m);
  };
  const auto depthwise = [&](ggml_tensor* kernel, ggml_tensor* h) -> ggml_tensor* {
    if (h == nullptr) return nullptr;
    if (direct_dw) {
      ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
      return ggml_conv_2d_dw_direct(ctx, k, h, 2, 2, pad, pad, 1, 1);
    }
    return conv2d_depthwise_im2col(ctx, kernel, h, 2, 2, pad, pad, 1, 1);
  };

  ggml_tensor* h = named(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");
  h = causal_pad_2d(ctx, causal, h);
  h = named(bias4(ggml_conv_2d(ctx, w.conv0_w, h, 2, 2, pad, pad, 1, 1), w.conv0_b), "conv0");
  h = named(ggml_relu(ctx, h), "relu0");
  h = valid_mask(h, "pre_encode.valid_mask.s1", masks ? &masks->s1 : nullptr);

  h = causal_pad_2d(ctx, causal, h);
  h = named(bias4(depthwise(w.conv2_w, h), w.conv2_b), "conv2");
  h = named(bias4(ggml_conv_2d(ctx, w.conv3_w, h, 1, 1, 0, 0, 1, 1), w.conv3_b), "conv3");
  h = named(ggml_relu(ctx, h), "relu3");
  h = valid_mask(h, "pre_encode.valid_mask.s2", masks ? &masks->s2 : nullptr);

  h = causal_pad_2d(ctx, causal, h);
  h = named(bias4(depthwise(w.conv5_w, h), w.conv5_b), "conv5");
  h = named(bias4(ggml_conv_2d(ctx, w.conv6_w, h, 1, 1, 0, 0, 1, 1), w.conv6_b), "conv6");
  h = named(ggml_relu(ctx, h), "relu6");
  h = valid_mask(h, "pre_encode.valid_mask.s3", masks ? &masks->s3 : nullptr);
  if (h == nullptr) return nullptr;

  // [F', T', C, B]
  const int64_t fc = h->ne[0] * h->ne[2];
  if (w.out_w != nullptr && fc != w.out_w->ne[0]) {
    block_log(kBlockLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
              family != nullptr ? family : "conformer", static_cast<long long>(fc),
              static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }
  const int64_t t_out = h->ne[1];
  h = named(ggml_permute(ctx, h, 0, 2, 1, 3), "permuted");
  h = named(ggml_cont(ctx, h), "flat_pre");
  h = named(ggml_reshape_3d(ctx, h, fc, t_out, B), "flat");
  if (h == nullptr || w.out_w == nullptr) return h;
  h = named(linear(ctx, w.out_w, h), "linear");
  if (h != nullptr && w.out_b != nullptr)
    h = ggml_add(ctx, h, ggml_reshape_4d(ctx, w.out_b, ggml_nelements(w.out_b), 1, 1, 1));
  return named(h, "out");
}

}  // namespace transcribe::blocks
