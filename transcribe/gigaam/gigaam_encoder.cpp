// The GigaAM encoder graph: four-times subsampling by two stride-2 1-D convolutions, then
// conformer blocks whose self-attention takes rotary positions (NeoX pairing, base 5000) on the
// normalised input before the query and key projections. The convolution module is the shared
// conformer one with a layer norm in place of batch norm.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/dump.h"
#include "core/log.h"
#include "gigaam.h"

namespace transcribe::gigaam {

using blocks::input;
using blocks::kept;

namespace {

constexpr size_t kGraphNodes = 8192;
constexpr float kRopeBase = 5000.0f;

// Conv1d, bias, ReLU and the optional validity mask of one subsampling stage.
ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int pad,
                             ggml_tensor* mask) {
  x = blocks::conv1d_im2col(ctx, w, x, 2, pad, 1);
  if (x == nullptr) return nullptr;
  x = ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, ggml_nelements(b), 1));
  x = ggml_relu(ctx, x);
  return blocks::detail::mul_opt(ctx, x, mask);
}

// [D, T, B] -> [head_dim, T, H, B], contiguous.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  if (x == nullptr) return nullptr;
  ggml_tensor* v = ggml_reshape_4d(ctx, x, hd, H, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
}

ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* a, const blocks::ConformerLayerWeights& L,
                              const Hparams& hp, ggml_tensor* positions, ggml_tensor* attn_mask, bool flash) {
  const int64_t D = hp.d_model, H = hp.n_heads, hd = D / H, T = a->ne[1], B = a->ne[2];
  ggml_tensor* r = ggml_reshape_4d(ctx, a, hd, H, T, B);
  r = r ? ggml_rope_ext(ctx, r, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, kRopeBase,
                        1.0f, 0.0f, 1.0f, 32.0f, 1.0f)
        : nullptr;
  r = ggml_reshape_3d(ctx, ggml_cont(ctx, r), D, T, B);
  if (r == nullptr) return nullptr;
  ggml_tensor* q = heads_first(ctx, blocks::linear(ctx, L.wq, r, L.bq), hd, H);
  ggml_tensor* k = heads_first(ctx, blocks::linear(ctx, L.wk, r, L.bk), hd, H);
  ggml_tensor* v = heads_first(ctx, blocks::linear(ctx, L.wv, a, L.bv), hd, H);
  if (!blocks::detail::all({q, k, v})) return nullptr;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* o = nullptr;
  if (attn_mask == nullptr && flash) {
    o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    s = blocks::detail::add_opt(ctx, s, attn_mask);
    ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    o = ggml_mul_mat(ctx, vt, p);  // [hd, T, H, B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  }
  o = ggml_reshape_3d(ctx, o, D, T, B);
  return blocks::linear(ctx, L.wout, o, L.bout);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool masked) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               T);
    return g;
  }
  const int32_t nb = B > 1 ? B : 1;
  g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.fe.num_mels, nb), "mel.in");
  if (g.mel_in == nullptr) {
    log_printf(LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return g;
  }
  const int32_t t1 = subsampled_length(T, 1), t_enc = subsampled_length(T, 2);
  g.t_enc = t_enc;
  const bool use_masks = B > 1 && masked;
  if (use_masks) {
    g.mask_s1 = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t1, 1, nb), "enc.pre_encode.mask_s1");
    g.mask_s2 = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t_enc, 1, nb), "enc.pre_encode.mask_s2");
  }
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = subsample_stage(ctx, g.mel_in, w.pre_conv0_w, w.pre_conv0_b, pad, g.mask_s1);
  x = x ? subsample_stage(ctx, x, w.pre_conv2_w, w.pre_conv2_b, pad, g.mask_s2) : nullptr;
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d_model, T_enc, B]
  g.subsample_out = kept(x, "enc.subsample.out", dump_keep_tensor);
  if (x == nullptr) return EncoderGraph{};

  if (w.layers.empty()) {
    g.output = g.enc_out = x;
    g.graph = ggml_new_graph(ctx);
    if (g.graph != nullptr) ggml_build_forward_expand(g.graph, x);
    return g;
  }
  if (use_masks) {
    g.attn_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, nb), "enc.attn_pad_mask");
    g.conv_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t_enc, 1, nb), "enc.conv_pad_mask");
  }
  g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");

  const bool direct_pw = blocks::use_direct_pw_conv(backend_name);
  const bool not_cpu = backend_name != nullptr &&
                       (std::strlen(backend_name) < 3 || std::strstr(backend_name, "CPU") == nullptr);
  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  g.mid_index = n_layers / 2 - 1;
  g.last_index = n_layers - 1;

  blocks::ConformerOptions conv_opt;
  conv_opt.n_embd = hp.d_model;
  conv_opt.n_head = hp.n_heads;
  conv_opt.conv_kernel = hp.conv_kernel;
  conv_opt.direct_pw = direct_pw ? 1 : 0;
  conv_opt.direct_dw = 1;
  conv_opt.conv_time_mask = g.conv_mask;
  conv_opt.conv_norm_kind = 1;

  char name[64];
  for (int32_t i = 0; i < n_layers && x != nullptr; ++i) {
    const blocks::ConformerLayerWeights& L = w.layers[static_cast<size_t>(i)];
    ggml_tensor* x1 =
        blocks::conformer_ff_half(ctx, x, L.ff1_norm_w, L.ff1_norm_b, L.ff1_w1, L.ff1_b1, L.ff1_w2, L.ff1_b2);
    ggml_tensor* a = blocks::layer_norm(ctx, x1, L.attn_norm_w, L.attn_norm_b);
    ggml_tensor* att = a ? rotary_attention(ctx, a, L, hp, g.positions, g.attn_mask, not_cpu) : nullptr;
    ggml_tensor* x2 = ggml_add(ctx, x1, att);
    if (i == 0) g.block0_after_attn = kept(x2, "enc.block.0.after_attn", dump_keep_tensor);
    ggml_tensor* c = blocks::layer_norm(ctx, x2, L.conv_norm_w, L.conv_norm_b);
    ggml_tensor* conv = blocks::conformer_conv_module(ctx, c, L, conv_opt);
    ggml_tensor* x3 = ggml_add(ctx, x2, conv);
    if (i == 0) g.block0_after_conv = kept(x3, "enc.block.0.after_conv", dump_keep_tensor);
    ggml_tensor* x4 = x3 ? blocks::conformer_ff_half(ctx, x3, L.ff2_norm_w, L.ff2_norm_b, L.ff2_w1, L.ff2_b1,
                                                     L.ff2_w2, L.ff2_b2)
                         : nullptr;
    ggml_tensor* y = blocks::layer_norm(ctx, x4, L.out_norm_w, L.out_norm_b);
    if (y == nullptr) return EncoderGraph{};
    g.block_outs.push_back(y);
    if (i == 0) {
      g.block0_out = kept(y, "enc.block.0.out", dump_keep_tensor);
    }
    if (i == g.mid_index || i == g.last_index) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      if (i != 0) kept(y, name, dump_keep_tensor);
      if (i == g.mid_index) g.mid_out = y;
      if (i == g.last_index) g.last_out = y;
    }
    x = y;
  }
  g.encoded = kept(x, "rnnt.encoded", dump_keep_tensor);
  // The runs read the encoder frames after every compute, dumps or not.
  ggml_set_output(g.encoded);
  g.output = kept(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out", dump_keep_tensor);
  g.enc_out = g.output;
  if (g.output == nullptr) return EncoderGraph{};
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "gigaam encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::gigaam
