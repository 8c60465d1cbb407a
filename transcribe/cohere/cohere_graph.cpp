// Cohere compute graphs and the key/value cache: the encoder (subsampling, conformer blocks,
// projection to the decoder width), the cross-attention keys and values written once per
// utterance, the decoder graph over n tokens at a cache offset, and the one-token step graph
// whose write row and mask are inputs, so one allocation serves every step.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/graph_util.h"
#include "cohere.h"
#include "core/dump.h"
#include "core/log.h"

namespace transcribe::cohere {

namespace {

constexpr float kEps = 1e-5f;

ggml_tensor* named(ggml_tensor* t, const char* name) {
  if (t != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* kept(ggml_tensor* t, const char* name) {
  named(t, name);
  if (t != nullptr) dump_keep_tensor(t);
  return t;
}

ggml_tensor* out_named(ggml_tensor* t, const char* name) {
  named(t, name);
  if (t != nullptr) ggml_set_output(t);
  return t;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return blocks::layer_norm(ctx, x, w, b, kEps);
}

// A cache view made dense F32, so both attention forms read plain rows whatever the cache type.
ggml_tensor* dense(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// q [hd, n, H] over k, v [hd, m, H]; the result is [D, n].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int hd, int D, int64_t n, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  q = dense(ctx, q);
  k = dense(ctx, k);
  v = dense(ctx, v);
  if (flash) {
    ggml_tensor* m16 =
        mask != nullptr && mask->type != GGML_TYPE_F16 ? ggml_cast(ctx, mask, GGML_TYPE_F16) : mask;
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, m16, scale, 0.0f, 0.0f);  // [hd, H, n]
    if (fa == nullptr) return nullptr;
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, fa, D, n);
  }
  ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [m, n, H]
  kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [m, hd, H]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, kq);                          // [hd, n, H]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [hd, H, n]
  return ggml_reshape_2d(ctx, o, D, n);
}

ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* q, int hd, int H, int64_t n) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, H, n), 0, 2, 1, 3);  // [hd, n, H]
}

ggml_tensor* feed_forward(ggml_context* ctx, const DecoderLayer& b, const Hparams& hp, ggml_tensor* x) {
  ggml_tensor* g = blocks::linear(ctx, b.ff_in_w, norm(ctx, x, b.norm_ff_w, b.norm_ff_b), b.ff_in_b);
  g = hp.activation == "relu" ? ggml_relu(ctx, g) : ggml_silu(ctx, g);
  return ggml_add(ctx, x, blocks::linear(ctx, b.ff_out_w, g, b.ff_out_b));
}

}  // namespace

void KvCache::release() {
  safe_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  self_k = self_v = cross_k = cross_v = nullptr;
  n_past = 0;
  t_enc = 0;
  n_seq = 1;
  cross_ready = false;
}

bool kv_init(KvCache& c, ggml_backend* backend, int n_ctx, int t_enc, int d, int n_layers, int kv_type) {
  if (kv_type != 0 && kv_type != 1) {
    log_printf(LOG_ERROR, "cohere kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) {
    log_printf(LOG_ERROR, "cohere kv_cache: ggml_init failed");
    return false;
  }
  const ggml_type t = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t self_n = static_cast<int64_t>(n_ctx) * n_layers * d;
  const int64_t cross_n = static_cast<int64_t>(t_enc) * n_layers * d;
  c.self_k = named(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_k");
  c.self_v = named(ggml_new_tensor_1d(c.ctx, t, self_n), "kv_self_v");
  c.cross_k = named(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_k");
  c.cross_v = named(ggml_new_tensor_1d(c.ctx, t, cross_n), "kv_cross_v");
  c.buffer = c.self_k && c.self_v && c.cross_k && c.cross_v ? ggml_backend_alloc_ctx_tensors(c.ctx, backend)
                                                            : nullptr;
  if (c.buffer == nullptr) {
    log_printf(LOG_ERROR, "cohere kv_cache: buffer alloc failed");
    ggml_free(c.ctx);
    c.ctx = nullptr;
    c.self_k = c.self_v = c.cross_k = c.cross_v = nullptr;
    return false;
  }
  ggml_backend_buffer_clear(c.buffer, 0);
  c.n_past = 0;
  c.t_enc = t_enc;
  c.n_ctx = n_ctx;
  c.n_seq = 1;
  c.cross_ready = false;
  const double mb = static_cast<double>(ggml_nbytes(c.self_k) + ggml_nbytes(c.self_v) +
                                        ggml_nbytes(c.cross_k) + ggml_nbytes(c.cross_v)) /
                    1048576.0;
  log_printf(
      LOG_INFO,
      "cohere kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
      mb, ggml_type_name(t), n_ctx, n_layers, t_enc, n_layers);
  return true;
}

void fill_pos_table(std::vector<float>& out, std::vector<float>& inv_freq, int d_model, int T) {
  const int half = d_model / 2;
  inv_freq.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k)
    inv_freq[static_cast<size_t>(k)] =
        std::exp(-9.2103405f * static_cast<float>(2 * k) / static_cast<float>(d_model));
  const int rows = 2 * T - 1;
  out.assign(static_cast<size_t>(d_model) * static_cast<size_t>(rows > 0 ? rows : 0), 0.0f);
  for (int j = 0; j < rows; ++j) {
    const float p = static_cast<float>(T - 1 - j);
    float* row = out.data() + static_cast<size_t>(j) * static_cast<size_t>(d_model);
    for (int k = 0; k < half; ++k) {
      row[2 * k] = std::sin(p * inv_freq[static_cast<size_t>(k)]);
      row[2 * k + 1] = std::cos(p * inv_freq[static_cast<size_t>(k)]);
    }
  }
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 int kv_cast_mode, bool flash, const char* backend_name) {
  EncoderGraph g;
  const bool direct_pw = blocks::use_direct_pw_conv(backend_name);
  const bool gpu_dw = backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr ||
                                                  std::strstr(backend_name, "CUDA") != nullptr);
  const int direct_dw =
      blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", gpu_dw ? 1 : 0);
  if (ctx == nullptr || n_mel_frames <= 0) {
    log_printf(LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    log_printf(
        LOG_ERROR,
        "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
        hp.subsampling_factor, hp.num_mels);
    return g;
  }
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, 128, 1, 1);
  if (mel == nullptr) return g;
  named(mel, "mel.in");
  ggml_set_input(mel);
  dump_keep_tensor(mel);

  blocks::PreEncodeOptions po;
  po.flags[2] = static_cast<uint8_t>(direct_dw);
  ggml_tensor* x = blocks::conformer_pre_encode(ctx, mel, w.pre, po, "enc.pre_encode", kFamily, nullptr);
  if (x == nullptr) {
    log_printf(LOG_ERROR, "cohere encoder: the subsampling graph cannot be built");
    return g;
  }
  g.pre_encode = x;
  dump_keep_tensor(x);
  const int64_t d = hp.d_model;
  const int64_t T = x->ne[1];
  ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 2 * T - 1);
  if (pos == nullptr) return g;
  named(pos, "pos_emb.in");
  ggml_set_input(pos);
  dump_keep_tensor(pos);

  blocks::ConformerOptions opt;
  opt.n_embd = static_cast<int32_t>(d);
  opt.n_head = hp.enc_heads;
  opt.conv_kernel = hp.conv_kernel;
  opt.flash_kv_type = kv_cast_mode;
  opt.use_flash = flash ? 1 : 0;
  opt.direct_pw = direct_pw ? 1 : 0;
  opt.direct_dw = static_cast<uint8_t>(direct_dw);
  const int mid = hp.enc_layers / 2 - 1;
  for (int i = 0; i < hp.enc_layers; ++i) {
    x = blocks::conformer_layer(ctx, x, pos, w.enc[static_cast<size_t>(i)].w, opt, nullptr);
    if (x == nullptr) {
      log_printf(LOG_ERROR, "cohere encoder: a conformer block cannot be built");
      return EncoderGraph{};
    }
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    if (i == 0) g.block0 = kept(x, name);
    if (i == mid && mid >= 1) g.block_mid = kept(x, name);
    if (i == hp.enc_layers - 1 && i > 0) g.block_last = kept(x, name);
  }
  if (g.block_last == nullptr) g.block_last = g.block0;
  g.final = kept(x, "enc.final");
  g.proj = kept(blocks::linear(ctx, w.proj_w, ggml_reshape_2d(ctx, x, d, T), w.proj_b), "enc_dec_proj.out");
  if (g.proj == nullptr) return EncoderGraph{};
  ggml_set_output(g.proj);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.proj);
  g.mel_in = mel;
  g.pos_in = pos;
  g.out = g.proj;
  return g;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                  int t_enc) {
  CrossKvGraph g;
  if (ctx == nullptr || t_enc <= 0) {
    log_printf(LOG_ERROR, "cohere cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), t_enc);
    return g;
  }
  if (cache.cross_k == nullptr || t_enc > cache.t_enc) return g;
  const int D = hp.dec_hidden;
  g.enc_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_enc), "dec.encoder_out");
  if (g.enc_in == nullptr) return CrossKvGraph{};
  ggml_set_input(g.enc_in);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "cohere cross_kv: ggml_new_graph_custom failed");
    return CrossKvGraph{};
  }
  const size_t es = ggml_element_size(cache.cross_k);
  const int64_t block = static_cast<int64_t>(D) * t_enc;
  const size_t stride = static_cast<size_t>(D) * static_cast<size_t>(cache.t_enc) * es;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderLayer& b = w.dec[l];
    ggml_tensor* k = blocks::linear(ctx, b.cross_k_w, g.enc_in, b.cross_k_b);
    ggml_tensor* v = blocks::linear(ctx, b.cross_v_w, g.enc_in, b.cross_v_b);
    const size_t off = l * stride;
    ggml_tensor* ck = ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, block, off));
    ggml_tensor* cv = ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, block, off));
    if (ck == nullptr || cv == nullptr) return CrossKvGraph{};
    ggml_build_forward_expand(g.graph, ck);
    ggml_build_forward_expand(g.graph, cv);
  }
  return g;
}

ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& cache, ggml_tensor* q_w,
                             ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int heads, int D,
                             int layer, int t_enc, bool flash) {
  const int hd = D / heads;
  const int64_t n = x->ne[1];
  ggml_tensor* q = query_heads(ctx, blocks::linear(ctx, q_w, x, q_b), hd, heads, n);
  const size_t es = ggml_element_size(cache.cross_k);
  const size_t off =
      static_cast<size_t>(layer) * static_cast<size_t>(D) * static_cast<size_t>(cache.t_enc) * es;
  const size_t nb1 = static_cast<size_t>(D) * es, nb2 = static_cast<size_t>(hd) * es;
  ggml_tensor* k = ggml_view_3d(ctx, cache.cross_k, hd, t_enc, heads, nb1, nb2, off);
  ggml_tensor* v = ggml_view_3d(ctx, cache.cross_v, hd, t_enc, heads, nb1, nb2, off);
  ggml_tensor* o = attend(ctx, q, k, v, nullptr, hd, D, n, flash);
  if (o == nullptr) return nullptr;
  return blocks::linear(ctx, out_w, o, out_b);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                    int n, int n_past, int t_enc, bool argmax_only, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n <= 0 || t_enc <= 0) {
    log_printf(LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n, t_enc);
    return g;
  }
  // Writing past the cache would overwrite the next block's rows (or run off the buffer).
  if (cache.self_k == nullptr || n_past < 0 || n_past + n > cache.n_ctx || t_enc > cache.t_enc) {
    log_printf(LOG_ERROR, "cohere decoder_kv: %d positions from %d do not fit the cache of %d", n, n_past,
               cache.n_ctx);
    return g;
  }
  const int D = hp.dec_hidden, H = hp.dec_heads, hd = D / H;
  g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
  g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
  if (g.token_ids == nullptr || g.pos_ids == nullptr) return DecoderGraph{};
  ggml_set_input(g.token_ids);
  ggml_set_input(g.pos_ids);
  ggml_tensor* te = ggml_get_rows(ctx, w.tok_embd, g.token_ids);
  if (te->type != GGML_TYPE_F32) te = ggml_cast(ctx, te, GGML_TYPE_F32);
  g.token_emb = out_named(te, "dec.token_emb");
  g.pos_emb = out_named(ggml_get_rows(ctx, w.pos_enc, g.pos_ids), "dec.pos_emb");
  ggml_tensor* x = ggml_add(ctx, g.token_emb, g.pos_emb);
  x = g.embed_norm = out_named(norm(ctx, x, w.embed_norm_w, w.embed_norm_b), "dec.embed_norm");
  const int n_kv = n_past + n;
  ggml_tensor* mask = nullptr;
  if (n >= 2) {
    ggml_tensor* m = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n), "dec.causal_mask");
    ggml_set_input(m);
    mask = ggml_cast(ctx, m, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  const size_t es = ggml_element_size(cache.self_k);
  const size_t row = static_cast<size_t>(D) * es;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderLayer& b = w.dec[l];
    ggml_tensor* h = norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = blocks::linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor* k = blocks::linear(ctx, b.self_k_w, h, b.self_k_b);
    ggml_tensor* v = blocks::linear(ctx, b.self_v_w, h, b.self_v_b);
    const size_t base = l * static_cast<size_t>(cache.n_ctx) * row;
    const size_t off = base + static_cast<size_t>(n_past) * row;
    ggml_tensor* wk = ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, static_cast<int64_t>(n) * D, off));
    ggml_tensor* wv = ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, static_cast<int64_t>(n) * D, off));
    if (wk == nullptr || wv == nullptr) return DecoderGraph{};
    ggml_build_forward_expand(g.graph, wk);
    ggml_build_forward_expand(g.graph, wv);
    ggml_tensor* kc = ggml_view_3d(ctx, cache.self_k, hd, n_kv, H, row, static_cast<size_t>(hd) * es, base);
    ggml_tensor* vc = ggml_view_3d(ctx, cache.self_v, hd, n_kv, H, row, static_cast<size_t>(hd) * es, base);
    ggml_tensor* o = attend(ctx, query_heads(ctx, q, hd, H, n), kc, vc, mask, hd, D, n, flash);
    if (o == nullptr) return DecoderGraph{};
    ggml_tensor* x1 = ggml_add(ctx, x, blocks::linear(ctx, b.self_out_w, o, b.self_out_b));
    ggml_tensor* c =
        cross_attention(ctx, norm(ctx, x1, b.norm_cross_w, b.norm_cross_b), cache, b.cross_q_w, b.cross_q_b,
                        b.cross_out_w, b.cross_out_b, H, D, static_cast<int>(l), t_enc, flash);
    if (c == nullptr) return DecoderGraph{};
    x = feed_forward(ctx, b, hp, ggml_add(ctx, x1, c));
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    out_named(x, name);
    g.blocks.push_back(x);
  }
  g.before_head = out_named(norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
  g.logits_raw = out_named(blocks::linear(ctx, w.tok_embd, g.before_head, w.head_b), "dec.logits_raw");
  if (g.logits_raw == nullptr) return DecoderGraph{};
  ggml_tensor* logits = g.logits_raw;
  if (hp.log_softmax && !argmax_only) logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
  g.logits = out_named(logits, "dec.logits");
  if (argmax_only) {
    ggml_tensor* last = g.logits;
    if (n > 1) {
      const int64_t V = g.logits->ne[0];
      last = ggml_cont(ctx, ggml_view_1d(ctx, g.logits, V, static_cast<size_t>(n - 1) * g.logits->nb[1]));
    }
    g.argmax = out_named(ggml_argmax(ctx, last), "dec.argmax");
    if (g.argmax == nullptr) return DecoderGraph{};
    ggml_build_forward_expand(g.graph, g.argmax);
  } else {
    ggml_build_forward_expand(g.graph, g.logits);
  }
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                           int max_n_kv, int t_enc, bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
    log_printf(LOG_ERROR, "cohere step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
    return g;
  }
  if (max_n_kv > cache.n_ctx || cache.self_k == nullptr) {
    log_printf(LOG_ERROR, "cohere step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  const int D = hp.dec_hidden, H = hp.dec_heads, hd = D / H;
  g.token_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_id = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  if (!g.token_id || !g.pos_id || !g.kv_idx || !g.mask) return StepGraph{};
  ggml_set_input(g.token_id);
  ggml_set_input(g.pos_id);
  ggml_set_input(g.kv_idx);
  ggml_set_input(g.mask);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "cohere step: ggml_new_graph_custom failed");
    return StepGraph{};
  }
  ggml_tensor* mask = flash ? g.mask : ggml_cast(ctx, g.mask, GGML_TYPE_F32);
  ggml_tensor* te = ggml_get_rows(ctx, w.tok_embd, g.token_id);
  if (te->type != GGML_TYPE_F32) te = ggml_cast(ctx, te, GGML_TYPE_F32);
  ggml_tensor* x =
      norm(ctx, ggml_add(ctx, te, ggml_get_rows(ctx, w.pos_enc, g.pos_id)), w.embed_norm_w, w.embed_norm_b);
  const size_t es = ggml_element_size(cache.self_k);
  const size_t row = static_cast<size_t>(D) * es;
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderLayer& b = w.dec[l];
    ggml_tensor* h = norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = blocks::linear(ctx, b.self_q_w, h, b.self_q_b);
    ggml_tensor* k = blocks::linear(ctx, b.self_k_w, h, b.self_k_b);
    ggml_tensor* v = blocks::linear(ctx, b.self_v_w, h, b.self_v_b);
    const size_t base = l * static_cast<size_t>(cache.n_ctx) * row;
    ggml_tensor* dk = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, row, base);
    ggml_tensor* dv = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, row, base);
    ggml_tensor* wk = ggml_set_rows(ctx, dk, k, g.kv_idx);
    ggml_tensor* wv = ggml_set_rows(ctx, dv, v, g.kv_idx);
    if (wk == nullptr || wv == nullptr) return StepGraph{};
    ggml_build_forward_expand(g.graph, wk);
    ggml_build_forward_expand(g.graph, wv);
    // Read the window through the written tensors, so the reads follow the writes.
    ggml_tensor* kc = ggml_view_3d(ctx, wk, hd, max_n_kv, H, row, static_cast<size_t>(hd) * es, 0);
    ggml_tensor* vc = ggml_view_3d(ctx, wv, hd, max_n_kv, H, row, static_cast<size_t>(hd) * es, 0);
    ggml_tensor* o = attend(ctx, query_heads(ctx, q, hd, H, 1), kc, vc, mask, hd, D, 1, flash);
    if (o == nullptr) return StepGraph{};
    ggml_tensor* x1 = ggml_add(ctx, x, blocks::linear(ctx, b.self_out_w, o, b.self_out_b));
    ggml_tensor* c =
        cross_attention(ctx, norm(ctx, x1, b.norm_cross_w, b.norm_cross_b), cache, b.cross_q_w, b.cross_q_b,
                        b.cross_out_w, b.cross_out_b, H, D, static_cast<int>(l), t_enc, flash);
    if (c == nullptr) return StepGraph{};
    x = feed_forward(ctx, b, hp, ggml_add(ctx, x1, c));
  }
  ggml_tensor* logits =
      blocks::linear(ctx, w.tok_embd, norm(ctx, x, w.final_norm_w, w.final_norm_b), w.head_b);
  g.argmax = out_named(ggml_argmax(ctx, logits), "step.argmax");
  if (g.argmax == nullptr) return StepGraph{};
  ggml_build_forward_expand(g.graph, g.argmax);
  g.max_n_kv = max_n_kv;
  return g;
}

}  // namespace transcribe::cohere
