// Streaming Moonshine compute graphs: the windowed raw-audio encoder, the position adapter, the
// cross-attention keys and values (into the cache, to the host, and from the host into the cache),
// the one-token decoder graph and the batched step graph, and the key/value cache they use.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/head_attention.h"
#include "core/dump.h"
#include "core/log.h"
#include "moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

using blocks::kept;
using blocks::named;

namespace {

constexpr float kNormEps = 1e-5f;
constexpr int kStemPad = 4;  // zero frames in front of each causal convolution

using blocks::head_attention;
using blocks::prep_heads;

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  return blocks::layer_norm(ctx, x, w, nullptr, kNormEps);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const Hparams& hp) {
  return ggml_rope_ext(ctx, x, pos, nullptr, rotary_dims(hp), 0, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f,
                       1.0f);
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t != nullptr && t->type != GGML_TYPE_F32 ? ggml_cast(ctx, t, GGML_TYPE_F32) : t;
}

size_t elem(const ggml_tensor* t) {
  return ggml_element_size(t);
}

// A causal strided convolution over time-major [t, c_in]: kStemPad zero frames in front, kernel 5,
// stride 2; the result [t', c_out] plus the bias.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_pad_ext(ctx, x, kStemPad, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = blocks::conv1d_im2col(ctx, w, x, 2, 0, 1);
  if (y == nullptr) return nullptr;
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

}  // namespace

int rotary_dims(const Hparams& hp) {
  int r = static_cast<int>(
      std::floor(static_cast<double>(hp.dec_head_dim) * static_cast<double>(hp.partial_rotary_factor)));
  return r - (r % 2);
}

int padded_head_dim(const Hparams& hp, int head_dim) {
  const int m = hp.pad_head_dim_to_multiple_of;
  if (m < 1 || head_dim % m == 0) return head_dim;
  return (head_dim + m - 1) / m * m;
}

int encoder_frames(const Hparams& hp, int n_samples) {
  if (hp.frame_len < 1 || n_samples < 1) return 0;
  const int c = n_samples / hp.frame_len;
  return ((c + 1) / 2 + 1) / 2;
}

bool dump_block_selected(size_t layer, size_t n_layers) {
  if (n_layers <= 8) return true;
  const double last = static_cast<double>(n_layers - 1);
  for (double f : {0.25, 0.5, 0.75}) {
    if (static_cast<size_t>(std::nearbyint(last * f)) == layer) return true;
  }
  return layer == 0 || layer + 1 == n_layers;
}

void build_swa_mask(int T, int left, int right, float* out) {
  const float blocked = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < T; ++t) {
    for (int j = 0; j < T; ++j) {
      const bool open = (j <= t && t - j < left) || (j > t && j - t < right);
      out[static_cast<size_t>(t) * static_cast<size_t>(T) + static_cast<size_t>(j)] = open ? 0.0f : blocked;
    }
  }
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples,
                           bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_samples <= 0) {
    log_printf(LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), n_samples);
    return g;
  }
  const int L = hp.frame_len;
  if (L < 1 || n_samples < L) {
    log_printf(LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n_samples);
    return g;
  }
  if (n_samples % L != 0) {
    log_printf(
        LOG_ERROR,
        "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
        "before calling)",
        n_samples, L);
    return g;
  }
  const int c = n_samples / L;
  const int T = encoder_frames(hp, n_samples);
  const int H = hp.enc_n_heads, hd = hp.enc_head_dim, A = H * hd;
  const int hd_p = padded_head_dim(hp, hd);

  g.audio = kept(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in", dump_keep_tensor);
  if (g.audio == nullptr) return EncoderGraph{};
  ggml_set_input(g.audio);
  ggml_tensor* x = ggml_reshape_2d(ctx, g.audio, L, c);
  g.cmvn = kept(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out", dump_keep_tensor);
  x = ggml_mul(ctx, g.cmvn, ggml_exp(ctx, w.log_k));
  // asinh(x) = log(x + sqrt(x^2 + 1))
  x = ggml_log(ctx, ggml_add(ctx, x, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, x), 1.0f, 1.0f))));
  g.comp = kept(x, "enc.embedder.comp.out", dump_keep_tensor);
  g.linear = kept(ggml_silu(ctx, blocks::linear(ctx, w.linear_w, x)), "enc.embedder.linear.out",
                  dump_keep_tensor);  // [E, c]

  ggml_tensor* y = ggml_cont(ctx, ggml_transpose(ctx, g.linear));  // [c, E]
  y = causal_conv(ctx, y, w.conv1_w, w.conv1_b);
  if (y == nullptr) return EncoderGraph{};
  y = ggml_silu(ctx, y);  // [T1, 2E]
  g.conv1 =
      kept(ggml_cont(ctx, ggml_transpose(ctx, y)), "enc.embedder.conv1.out", dump_keep_tensor);  // [2E, T1]
  y = causal_conv(ctx, y, w.conv2_w, w.conv2_b);                                                 // [T, E]
  if (y == nullptr) return EncoderGraph{};
  x = g.conv2 =
      kept(ggml_cont(ctx, ggml_transpose(ctx, y)), "enc.embedder.conv2.out", dump_keep_tensor);  // [E, T]

  for (size_t l = 0; l < w.enc.size(); ++l) {
    const EncoderBlock& b = w.enc[l];
    char name[64];
    std::snprintf(name, sizeof name, "enc.swa_mask.%zu", l);
    ggml_tensor* mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), name);
    if (mask == nullptr) return EncoderGraph{};
    ggml_set_input(mask);
    g.masks.push_back(mask);
    ggml_tensor* h = norm(ctx, x, b.norm_attn_w);
    auto heads = [&](ggml_tensor* wt) {
      ggml_tensor* t = ggml_reshape_3d(ctx, blocks::linear(ctx, wt, h), hd, H, T);
      return prep_heads(ctx, ggml_permute(ctx, t, 0, 2, 1, 3), hd, hd_p);  // [hd_p, T, H]
    };
    ggml_tensor* q = heads(b.q_w);
    ggml_tensor* k = heads(b.k_w);
    ggml_tensor* v = heads(b.v_w);
    ggml_tensor* m = flash ? ggml_cast(ctx, mask, GGML_TYPE_F16) : mask;
    ggml_tensor* o = head_attention(ctx, q, k, v, m, hd, flash);  // [hd, H, T]
    if (o == nullptr) return EncoderGraph{};
    x = ggml_add(ctx, x, blocks::linear(ctx, b.out_w, ggml_reshape_2d(ctx, o, A, T)));
    h = norm(ctx, x, b.norm_ffn_w);
    h = ggml_gelu_erf(ctx, blocks::linear(ctx, b.fc1_w, h, b.fc1_b));
    x = ggml_add(ctx, x, blocks::linear(ctx, b.fc2_w, h, b.fc2_b));
    if (dump_block_selected(l, w.enc.size())) {
      std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
      kept(x, name, dump_keep_tensor);
    }
    g.layers.push_back(x);
  }
  g.out = named(norm(ctx, x, w.enc_final_norm_w), "enc.final");
  if (g.out == nullptr) return EncoderGraph{};
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // The first convolution's channel-major copy feeds nothing but the dump.
  if (dump_enabled()) ggml_build_forward_expand(g.graph, g.conv1);
  ggml_build_forward_expand(g.graph, g.out);
  g.t_enc = T;
  return g;
}

AdapterGraph build_adapter(ggml_context* ctx, const Weights& w, const Hparams& hp, int T) {
  AdapterGraph g;
  if (ctx == nullptr || T <= 0) {
    log_printf(LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  const int E = hp.enc_d_model, D = hp.dec_d_model;
  if (!hp.adapter_has_proj && E != D) {
    log_printf(LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
               E, D);
    return g;
  }
  g.frames = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T), "adapter.encoder_in");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "adapter.pos_ids");
  if (g.frames == nullptr || g.pos_ids == nullptr) return AdapterGraph{};
  ggml_set_input(g.frames);
  ggml_set_input(g.pos_ids);
  g.pos_emb = named(as_f32(ctx, ggml_get_rows(ctx, w.pos_emb, g.pos_ids)), "adapter.pos_emb");
  ggml_tensor* sum = ggml_add(ctx, g.frames, g.pos_emb);
  g.out = hp.adapter_has_proj ? blocks::linear(ctx, w.proj_w, sum) : sum;
  named(g.out, "adapter.out");
  if (g.out == nullptr) return AdapterGraph{};
  ggml_set_output(g.out);
  ggml_set_output(g.pos_emb);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return AdapterGraph{};
  }
  ggml_build_forward_expand(g.graph, g.pos_emb);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

bool kv_cache_init(KvCache& c, ggml_backend* backend, int n_ctx, int T, int d, int n_layers, int kv_type) {
  return blocks::encdec_kv_cache_init(c, backend, n_ctx, T, d, n_layers, 1, kv_type, "moonshine_streaming");
}

bool kv_cache_init_batched(KvCache& c, ggml_backend* backend, int n_ctx, int T, int d, int n_layers,
                           int n_seq, int kv_type) {
  return blocks::encdec_kv_cache_init(c, backend, n_ctx, T, d, n_layers, n_seq, kv_type,
                                      "moonshine_streaming");
}

void kv_cache_free(KvCache& c) {
  blocks::encdec_kv_cache_free(c);
}

namespace {

// Copies one layer's [D, T, n] values to the start of that layer's block of a cross tensor, whose
// blocks are `stride` elements apart.
bool copy_into_cross(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cross, size_t layer, int64_t stride,
                     ggml_tensor* src) {
  const size_t off = layer * static_cast<size_t>(stride) * elem(cross);
  ggml_tensor* c = ggml_cpy(ctx, src, ggml_view_1d(ctx, cross, ggml_nelements(src), off));
  if (c == nullptr) return false;
  ggml_build_forward_expand(graph, c);
  return true;
}

}  // namespace

CrossKvGraph build_cross_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache, int T) {
  CrossKvGraph g;
  if (ctx == nullptr || T <= 0) {
    log_printf(LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  if (cache.cross_k == nullptr || cache.t_enc < T) return g;
  const int D = hp.dec_d_model;
  g.input = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), "dec.encoder_in_adapted");
  if (g.input == nullptr) return CrossKvGraph{};
  ggml_set_input(g.input);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
    return CrossKvGraph{};
  }
  const int64_t block = static_cast<int64_t>(D) * cache.t_enc;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    if (!copy_into_cross(ctx, g.graph, cache.cross_k, l, block,
                         blocks::linear(ctx, w.dec[l].cross_k_w, g.input)) ||
        !copy_into_cross(ctx, g.graph, cache.cross_v, l, block,
                         blocks::linear(ctx, w.dec[l].cross_v_w, g.input)))
      return CrossKvGraph{};
  }
  return g;
}

CrossKvGraph build_cross_kv_proj(ggml_context* ctx, const Weights& w, const Hparams& hp, int n) {
  CrossKvGraph g;
  if (ctx == nullptr || n <= 0) {
    log_printf(LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  g.input = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n), "dec.encoder_in_adapted.proj");
  if (g.input == nullptr) return CrossKvGraph{};
  ggml_set_input(g.input);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return CrossKvGraph{};
  }
  for (size_t l = 0; l < w.dec.size(); ++l) {
    char name[64];
    std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
    ggml_tensor* k = named(as_f32(ctx, blocks::linear(ctx, w.dec[l].cross_k_w, g.input)), name);
    std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
    ggml_tensor* v = named(as_f32(ctx, blocks::linear(ctx, w.dec[l].cross_v_w, g.input)), name);
    if (k == nullptr || v == nullptr) return CrossKvGraph{};
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(g.graph, k);
    ggml_build_forward_expand(g.graph, v);
    g.k_out.push_back(k);
    g.v_out.push_back(v);
  }
  return g;
}

CrossKvGraph build_cross_kv_commit(ggml_context* ctx, const Hparams& hp, KvCache& cache, int T) {
  CrossKvGraph g;
  const bool have = cache.cross_k != nullptr && cache.cross_v != nullptr;
  if (ctx == nullptr || T < 1 || !have || cache.t_enc < T) {
    log_printf(LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), T, have ? "ok" : "null");
    return g;
  }
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return CrossKvGraph{};
  }
  const int D = hp.dec_d_model;
  const int64_t block = static_cast<int64_t>(D) * cache.t_enc;
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    char name[64];
    std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
    ggml_tensor* k = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
    std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
    ggml_tensor* v = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
    if (k == nullptr || v == nullptr) return CrossKvGraph{};
    ggml_set_input(k);
    ggml_set_input(v);
    if (!copy_into_cross(ctx, g.graph, cache.cross_k, static_cast<size_t>(l), block, k) ||
        !copy_into_cross(ctx, g.graph, cache.cross_v, static_cast<size_t>(l), block, v))
      return CrossKvGraph{};
    g.k_out.push_back(k);
    g.v_out.push_back(v);
  }
  return g;
}

CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                    int t_max, int n) {
  CrossKvGraph g;
  if (ctx == nullptr || t_max <= 0 || n <= 0 || cache.cross_k == nullptr) return g;
  const int D = hp.dec_d_model;
  g.input = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_max, n), "dec.encoder_out");
  if (g.input == nullptr) return CrossKvGraph{};
  ggml_set_input(g.input);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return CrossKvGraph{};
  if (cache.t_enc != t_max || cache.n_seq != n) return CrossKvGraph{};
  const int64_t block = static_cast<int64_t>(D) * t_max * n;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    if (!copy_into_cross(ctx, g.graph, cache.cross_k, l, block,
                         blocks::linear(ctx, w.dec[l].cross_k_w, g.input)) ||
        !copy_into_cross(ctx, g.graph, cache.cross_v, l, block,
                         blocks::linear(ctx, w.dec[l].cross_v_w, g.input)))
      return CrossKvGraph{};
  }
  return g;
}

ggml_tensor* decoder_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                         ggml_tensor* fc2_w, ggml_tensor* fc2_b, int G) {
  ggml_tensor* u = blocks::linear(ctx, fc1_w, x, fc1_b);  // [2G, n, S]
  if (u == nullptr) return nullptr;
  const size_t es = elem(u);
  ggml_tensor* a = ggml_view_3d(ctx, u, G, u->ne[1], u->ne[2], u->nb[1], u->nb[2], 0);
  ggml_tensor* gate =
      ggml_view_3d(ctx, u, G, u->ne[1], u->ne[2], u->nb[1], u->nb[2], static_cast<size_t>(G) * es);
  ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, gate)), ggml_cont(ctx, a));
  return blocks::linear(ctx, fc2_w, f, fc2_b);
}

namespace {

// Views of one layer's cross entries for S sequences of t frames: [d, t, H, S].
void cross_views(ggml_context* ctx, const KvCache& c, const Hparams& hp, size_t l, int t, int S,
                 ggml_tensor*& k, ggml_tensor*& v) {
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = hp.dec_head_dim;
  const size_t es = elem(c.cross_k);
  const size_t nb1 = static_cast<size_t>(D) * es, nb2 = static_cast<size_t>(d) * es;
  const size_t nb3 = static_cast<size_t>(c.t_enc) * nb1;
  const size_t off = l * static_cast<size_t>(S) * nb3;
  // The layout puts frames before heads; the attention wants heads before frames.
  k = ggml_permute(ctx, ggml_view_4d(ctx, c.cross_k, d, H, t, S, nb2, nb1, nb3, off), 0, 2, 1, 3);
  v = ggml_permute(ctx, ggml_view_4d(ctx, c.cross_v, d, H, t, S, nb2, nb1, nb3, off), 0, 2, 1, 3);
}

// Cross-attention of x [D, n, S] (normed inside) over [d, t, H, S] entries; returns x plus it.
ggml_tensor* cross_block(ggml_context* ctx, const DecoderBlock& b, const Hparams& hp, ggml_tensor* x,
                         ggml_tensor* ck, ggml_tensor* cv, ggml_tensor* mask, bool flash) {
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = hp.dec_head_dim, d_p = padded_head_dim(hp, d);
  const int64_t n = x->ne[1], S = x->ne[2];
  ggml_tensor* h = norm(ctx, x, b.norm_cross_w);
  ggml_tensor* q = ggml_reshape_4d(ctx, blocks::linear(ctx, b.cross_q_w, h), d, H, n, S);
  q = prep_heads(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), d, d_p);
  // A step's few queries read the cross entries in place: they are the same for every step.
  auto heads = [&](ggml_tensor* t) {
    return flash && n <= 4 ? blocks::step_heads(ctx, t, d, d_p) : prep_heads(ctx, t, d, d_p);
  };
  ggml_tensor* o = head_attention(ctx, q, heads(ck), heads(cv), mask, d, flash);
  if (o == nullptr) return nullptr;
  return ggml_add(ctx, x, blocks::linear(ctx, b.cross_out_w, ggml_reshape_3d(ctx, o, D, n, S)));
}

}  // namespace

DecoderGraph build_decoder_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                              int n_tokens, int n_past, int T, bool want_argmax, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens < 1 || T < 1) {
    log_printf(LOG_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n_tokens, T);
    return g;
  }
  const int n_kv = n_past + n_tokens;
  if (n_kv > cache.n_ctx || cache.self_k == nullptr || cache.t_enc < T) {
    log_printf(LOG_ERROR, "moonshine_streaming decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = hp.dec_head_dim, d_p = padded_head_dim(hp, d);
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  if (g.token_ids == nullptr || g.pos_ids == nullptr) return DecoderGraph{};
  ggml_set_input(g.token_ids);
  ggml_set_input(g.pos_ids);
  ggml_tensor* mask = nullptr;
  if (n_tokens >= 2) {
    g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
    ggml_set_input(g.causal_mask);
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  const bool first = n_past == 0;
  ggml_tensor* x = g.token_emb =
      named(as_f32(ctx, ggml_get_rows(ctx, w.tok_embd, g.token_ids)), "dec.token_emb");
  x = g.embed_sum = named(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine_streaming decoder_kv: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  if (first) {
    dump_keep_tensor(g.token_emb);
    dump_keep_tensor(g.embed_sum);
  }
  const size_t es = elem(cache.self_k);
  const size_t nb_row = static_cast<size_t>(D) * es;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderBlock& b = w.dec[l];
    ggml_tensor* h = norm(ctx, x, b.norm_self_w);
    ggml_tensor* q = ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_q_w, h), d, H, n_tokens);
    ggml_tensor* k = ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_k_w, h), d, H, n_tokens);
    ggml_tensor* v = blocks::linear(ctx, b.self_v_w, h);
    q = rope(ctx, q, g.pos_ids, hp);
    k = rope(ctx, k, g.pos_ids, hp);
    const size_t base = l * static_cast<size_t>(cache.n_ctx) * nb_row;
    const size_t off = base + static_cast<size_t>(n_past) * nb_row;
    ggml_tensor* wk = ggml_cpy(ctx, ggml_reshape_2d(ctx, k, D, n_tokens),
                               ggml_view_2d(ctx, cache.self_k, D, n_tokens, nb_row, off));
    ggml_tensor* wv = ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.self_v, D, n_tokens, nb_row, off));
    if (wk == nullptr || wv == nullptr) return DecoderGraph{};
    // The writes are in the graph before the reads of rows 0 .. n_kv-1, and nodes run in order.
    ggml_build_forward_expand(g.graph, wk);
    ggml_build_forward_expand(g.graph, wv);
    ggml_tensor* kc = ggml_view_3d(ctx, cache.self_k, d, H, n_kv, static_cast<size_t>(d) * es, nb_row, base);
    ggml_tensor* vc = ggml_view_3d(ctx, cache.self_v, d, H, n_kv, static_cast<size_t>(d) * es, nb_row, base);
    auto heads = [&](ggml_tensor* t) {
      t = ggml_permute(ctx, t, 0, 2, 1, 3);
      return flash && n_tokens == 1 ? blocks::step_heads(ctx, t, d, d_p) : prep_heads(ctx, t, d, d_p);
    };
    ggml_tensor* qh = prep_heads(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), d, d_p);
    ggml_tensor* o = head_attention(ctx, qh, heads(kc), heads(vc), flash ? mask : g.causal_mask, d, flash);
    if (o == nullptr) return DecoderGraph{};
    x = ggml_add(ctx, x, blocks::linear(ctx, b.self_out_w, ggml_reshape_2d(ctx, o, D, n_tokens)));
    ggml_tensor* ck = nullptr;
    ggml_tensor* cv = nullptr;
    cross_views(ctx, cache, hp, l, T, 1, ck, cv);
    x = cross_block(ctx, b, hp, x, ck, cv, nullptr, flash);
    if (x == nullptr) return DecoderGraph{};
    x = ggml_add(
        ctx, x,
        decoder_ffn(ctx, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim));
    if (first && dump_block_selected(l, w.dec.size())) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
      kept(x, name, dump_keep_tensor);
    }
    g.layers.push_back(x);
  }
  g.before_head = named(norm(ctx, x, w.dec_final_norm_w), "dec.out_before_head");
  g.logits_raw = named(blocks::linear(ctx, w.lm_head, g.before_head), "dec.logits_raw");
  if (g.logits_raw == nullptr) return DecoderGraph{};
  if (first) {
    dump_keep_tensor(g.before_head);
    dump_keep_tensor(g.logits_raw);
  }
  ggml_set_output(g.logits_raw);
  if (!want_argmax) {
    g.out = g.logits = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    if (first) dump_keep_tensor(g.logits);
  } else {
    g.out = g.logits_raw;
    ggml_tensor* last = g.logits_raw;
    if (n_tokens >= 2)
      last = ggml_view_1d(ctx, g.logits_raw, g.logits_raw->ne[0],
                          static_cast<size_t>(n_tokens - 1) * g.logits_raw->nb[1]);
    g.argmax = named(ggml_argmax(ctx, last), "dec.argmax");
    if (g.argmax == nullptr) return DecoderGraph{};
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
  }
  if (g.out == nullptr) return DecoderGraph{};
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

StepGraph build_decoder_step(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                             int window, int T, int n) {
  StepGraph g;
  if (ctx == nullptr || window < 1 || T < 1 || n < 1 || n > 4 || cache.self_k == nullptr ||
      window > cache.n_ctx || cache.t_enc < T) {
    log_printf(LOG_ERROR, "moonshine_streaming decoder_step: invalid arg (ctx=%p, window=%d, T_enc=%d, n=%d)",
               static_cast<void*>(ctx), window, T, n);
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = hp.dec_head_dim, d_p = padded_head_dim(hp, d);
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
  g.kv_idx = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n), "step.kv_idx");
  g.self_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, window, n), "step.self_mask");
  if (!g.token_ids || !g.pos_ids || !g.kv_idx || !g.self_mask) return StepGraph{};
  for (ggml_tensor* t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask}) ggml_set_input(t);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "moonshine_streaming decoder_step: ggml_new_graph_custom failed");
    return StepGraph{};
  }
  ggml_tensor* x = as_f32(ctx, ggml_get_rows(ctx, w.tok_embd, g.token_ids));  // [D, n]
  const size_t es = elem(cache.self_k);
  const size_t nb_row = static_cast<size_t>(D) * es;
  auto heads = [&](ggml_tensor* t) {
    return blocks::step_heads(ctx, ggml_permute(ctx, t, 0, 2, 1, 3), d, d_p);
  };
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderBlock& b = w.dec[l];
    ggml_tensor* h = norm(ctx, x, b.norm_self_w);
    ggml_tensor* q = blocks::linear(ctx, b.self_q_w, h);
    ggml_tensor* k = blocks::linear(ctx, b.self_k_w, h);
    ggml_tensor* v = blocks::linear(ctx, b.self_v_w, h);
    if (q == nullptr || k == nullptr || v == nullptr) return StepGraph{};
    // Side by side in the graph, the three products of one input run as one job.
    for (ggml_tensor* t : {q, k, v}) ggml_build_forward_expand(g.graph, t);
    q = rope(ctx, ggml_reshape_3d(ctx, q, d, H, n), g.pos_ids, hp);
    k = rope(ctx, ggml_reshape_3d(ctx, k, d, H, n), g.pos_ids, hp);
    const size_t base = l * static_cast<size_t>(cache.n_ctx) * nb_row;
    ggml_tensor* dk = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, nb_row, base);
    ggml_tensor* dv = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, nb_row, base);
    ggml_tensor* wk = ggml_set_rows(ctx, dk, ggml_reshape_2d(ctx, k, D, n), g.kv_idx);
    ggml_tensor* wv = ggml_set_rows(ctx, dv, v, g.kv_idx);
    if (wk == nullptr || wv == nullptr) return StepGraph{};
    // The window is read from the written tensors, so the reads follow the writes.
    ggml_tensor* kc = ggml_view_3d(ctx, wk, d, H, window, static_cast<size_t>(d) * es, nb_row, 0);
    ggml_tensor* vc = ggml_view_3d(ctx, wv, d, H, window, static_cast<size_t>(d) * es, nb_row, 0);
    ggml_tensor* qh = prep_heads(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), d, d_p);
    ggml_tensor* o = head_attention(ctx, qh, heads(kc), heads(vc), g.self_mask, d, true);
    if (o == nullptr) return StepGraph{};
    x = ggml_add(ctx, x, blocks::linear(ctx, b.self_out_w, ggml_reshape_2d(ctx, o, D, n)));
    ggml_tensor* ck = nullptr;
    ggml_tensor* cv = nullptr;
    cross_views(ctx, cache, hp, l, T, 1, ck, cv);
    x = cross_block(ctx, b, hp, x, ck, cv, nullptr, true);
    if (x == nullptr) return StepGraph{};
    x = ggml_add(
        ctx, x,
        decoder_ffn(ctx, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim));
  }
  ggml_tensor* logits = blocks::linear(ctx, w.lm_head, norm(ctx, x, w.dec_final_norm_w));
  g.argmax = named(ggml_argmax(ctx, logits), "step.argmax");
  if (g.argmax == nullptr) return StepGraph{};
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  g.window = window;
  g.n = n;
  return g;
}

StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                   int kv_window, int t_max, int n, bool flash) {
  StepGraph g;
  if (ctx == nullptr || kv_window <= 0 || t_max <= 0 || n <= 0 || cache.self_k == nullptr) return g;
  if (!flash) {
    log_printf(LOG_ERROR, "moonshine_streaming step(batched): requires flash path");
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads, d = hp.dec_head_dim, d_p = padded_head_dim(hp, d);
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
  g.kv_idx = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
  g.self_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kv_window, 1, 1, n), "step.self_mask");
  g.cross_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, n), "step.cross_mask");
  if (!g.token_ids || !g.pos_ids || !g.kv_idx || !g.self_mask || !g.cross_mask) return StepGraph{};
  for (ggml_tensor* t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.cross_mask}) ggml_set_input(t);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) return StepGraph{};
  ggml_tensor* x = as_f32(ctx, ggml_get_rows(ctx, w.tok_embd, g.token_ids));  // [D, n]
  x = ggml_reshape_3d(ctx, x, D, 1, n);
  const size_t es = elem(cache.self_k);
  const size_t nb_row = static_cast<size_t>(D) * es, nb_seq = static_cast<size_t>(cache.n_ctx) * nb_row;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderBlock& b = w.dec[l];
    ggml_tensor* h = norm(ctx, x, b.norm_self_w);
    ggml_tensor* q =
        rope(ctx, ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_q_w, h), d, H, n), g.pos_ids, hp);
    ggml_tensor* k =
        rope(ctx, ggml_reshape_3d(ctx, blocks::linear(ctx, b.self_k_w, h), d, H, n), g.pos_ids, hp);
    ggml_tensor* v = blocks::linear(ctx, b.self_v_w, h);  // [D, 1, n]
    const size_t off = l * static_cast<size_t>(n) * nb_seq;
    ggml_tensor* dk = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, n, nb_row, nb_seq, off);
    ggml_tensor* dv = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, n, nb_row, nb_seq, off);
    ggml_tensor* wk = ggml_set_rows(ctx, dk, ggml_reshape_3d(ctx, k, D, 1, n), g.kv_idx);
    ggml_tensor* wv = ggml_set_rows(ctx, dv, ggml_reshape_3d(ctx, v, D, 1, n), g.kv_idx);
    if (wk == nullptr || wv == nullptr) return StepGraph{};
    // The window is read from the written tensors, so the reads follow the writes.
    ggml_tensor* kc = ggml_permute(
        ctx, ggml_view_4d(ctx, wk, d, H, kv_window, n, static_cast<size_t>(d) * es, nb_row, nb_seq, 0), 0, 2,
        1, 3);
    ggml_tensor* vc = ggml_permute(
        ctx, ggml_view_4d(ctx, wv, d, H, kv_window, n, static_cast<size_t>(d) * es, nb_row, nb_seq, 0), 0, 2,
        1, 3);
    ggml_tensor* qh =
        prep_heads(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, d, H, 1, n), 0, 2, 1, 3), d, d_p);
    ggml_tensor* o = head_attention(ctx, qh, prep_heads(ctx, kc, d, d_p), prep_heads(ctx, vc, d, d_p),
                                    g.self_mask, d, true);
    if (o == nullptr) return StepGraph{};
    x = ggml_add(ctx, x, blocks::linear(ctx, b.self_out_w, ggml_reshape_3d(ctx, o, D, 1, n)));
    ggml_tensor* ck = nullptr;
    ggml_tensor* cv = nullptr;
    cross_views(ctx, cache, hp, l, t_max, n, ck, cv);
    x = cross_block(ctx, b, hp, x, ck, cv, g.cross_mask, true);
    if (x == nullptr) return StepGraph{};
    x = ggml_add(
        ctx, x,
        decoder_ffn(ctx, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim));
  }
  ggml_tensor* hn = norm(ctx, ggml_reshape_2d(ctx, x, D, n), w.dec_final_norm_w);
  g.argmax = named(ggml_argmax(ctx, blocks::linear(ctx, w.lm_head, hn)), "step.argmax");
  if (g.argmax == nullptr) return StepGraph{};
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  g.window = kv_window;
  g.n = n;
  return g;
}

}  // namespace transcribe::moonshine_streaming
