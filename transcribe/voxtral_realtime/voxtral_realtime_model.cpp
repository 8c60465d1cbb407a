// Loading a realtime Voxtral model: the hyper-parameters with their checks, the control tokens, the
// log-mel front end, the weight tensors with their types and extents, the packed gate/up weights of
// the decoder; sessions with their caches; the delay scale; the family's operation table.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include "blocks/audio_lm_run.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/audio_lm_load.h"
#include "family/layer_binding.h"
#include "family/run.h"
#include "family/session_open.h"
#include "voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

namespace {

constexpr const char* kFamily = "voxtral_realtime";
constexpr int kSessionKvPositions = 2048;

using Kind = WeightKind;

bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, Kind kind,
          std::initializer_list<int64_t> ne) {
  return bind_weight(ctx, slot, name, kind, ne, kFamily);
}

void free_ada(Session& s) {
  safe_buffer_free(s.ada_buffer);
  s.ada_buffer = nullptr;
  if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
  s.ada_ctx = nullptr;
  s.ada_scale = nullptr;
}

}  // namespace

Session::~Session() {
  enc_kv.release();
  free_ada(*this);
}

void set_load_defaults(Model& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = false;
  m.capabilities.streaming = true;
  m.capabilities.realtime = true;
  m.features |= 1ull << 3;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HparamReader r(g, kFamily);
  const char* p = "stt.voxtral_realtime.";
  const auto k = [p](const char* rest) { return std::string(p) + rest; };
  r.u32(k("encoder.n_layers").c_str(), hp.enc_n_layers);
  r.u32(k("encoder.d_model").c_str(), hp.enc_d_model);
  r.u32(k("encoder.n_heads").c_str(), hp.enc_n_heads);
  r.u32(k("encoder.n_kv_heads").c_str(), hp.enc_n_kv_heads);
  r.u32(k("encoder.head_dim").c_str(), hp.enc_head_dim);
  r.u32(k("encoder.ffn_dim").c_str(), hp.enc_ffn_dim);
  r.u32(k("encoder.num_mel_bins").c_str(), hp.enc_num_mel_bins);
  r.u32(k("encoder.max_position_embeddings").c_str(), hp.enc_max_position_embeddings);
  r.u32(k("encoder.sliding_window").c_str(), hp.enc_sliding_window);
  r.f32(k("encoder.rope_theta").c_str(), hp.enc_rope_theta);
  r.f32(k("encoder.rms_norm_eps").c_str(), hp.enc_rms_norm_eps);
  r.str(k("encoder.hidden_act").c_str(), hp.enc_hidden_act);
  r.u32(k("projector.downsample_factor").c_str(), hp.proj_downsample_factor);
  r.u32(k("projector.input_dim").c_str(), hp.proj_input_dim);
  r.str(k("projector.hidden_act").c_str(), hp.proj_hidden_act);
  r.u32(k("projector.audio_length_per_tok").c_str(), hp.audio_length_per_tok);
  r.u32(k("decoder.n_layers").c_str(), hp.dec_n_layers);
  r.u32(k("decoder.hidden_size").c_str(), hp.dec_hidden_size);
  r.u32(k("decoder.intermediate_size").c_str(), hp.dec_intermediate_size);
  r.u32(k("decoder.n_heads").c_str(), hp.dec_n_heads);
  r.u32(k("decoder.n_kv_heads").c_str(), hp.dec_n_kv_heads);
  r.u32(k("decoder.head_dim").c_str(), hp.dec_head_dim);
  r.str(k("decoder.hidden_act").c_str(), hp.dec_hidden_act);
  r.f32(k("decoder.rms_norm_eps").c_str(), hp.dec_rms_norm_eps);
  r.f32(k("decoder.rope_theta").c_str(), hp.dec_rope_theta);
  r.u32(k("decoder.sliding_window").c_str(), hp.dec_sliding_window);
  r.u32(k("decoder.max_position_embeddings").c_str(), hp.dec_max_position_embeddings);
  r.flag(k("decoder.tie_word_embeddings").c_str(), true, hp.tie_word_embeddings);
  r.u32(k("decoder.vocab_size").c_str(), hp.vocab_size);
  r.u32(k("time.default_num_delay_tokens").c_str(), hp.default_num_delay_tokens);
  r.f32(k("time.embed_theta").c_str(), hp.time_embed_theta);
  r.u32(k("time.embed_dim").c_str(), hp.time_embed_dim);
  r.u32(k("time.ada_hidden").c_str(), hp.ada_hidden);
  if (!r.ok()) return r.status();
  {
    uint32_t v = 0;
    const int probe = gguf_get_u32(g, k("streaming_pad_token_id").c_str(), v);
    if (probe == KV_WRONG_TYPE)
      return gguf_load_failure("voxtral_realtime: streaming_pad_token_id wrong type");
    if (probe == KV_READ) hp.streaming_pad_id = v > 0x7fffffffu ? -1 : static_cast<int32_t>(v);
  }
  read_frontend_framing(r, hp.fe);
  r.f32("stt.frontend.global_log_mel_max", hp.fe_global_log_mel_max);
  read_frontend_filters(r, hp.fe, "slaney");
  if (!r.ok()) return r.status();

  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
      hp.enc_ffn_dim < 1 || hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1)
    return gguf_load_failure("voxtral_realtime: encoder hparams must be positive");
  if (hp.enc_n_heads != hp.enc_n_kv_heads)
    return gguf_load_failure("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  if (static_cast<int64_t>(hp.proj_input_dim) !=
      static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample_factor)
    return gguf_load_failure("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                             hp.proj_input_dim,
                             static_cast<long long>(hp.enc_d_model) * hp.proj_downsample_factor);
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1)
    return gguf_load_failure("voxtral_realtime: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return gguf_load_failure("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)",
                             hp.dec_n_heads, hp.dec_n_kv_heads);
  if (!hp.tie_word_embeddings) return gguf_load_failure("voxtral_realtime: decoder expects tied lm_head");
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return gguf_load_failure("voxtral_realtime: unsupported decoder hidden_act \"%s\"",
                             hp.dec_hidden_act.c_str());
  if (hp.enc_hidden_act != "silu" && hp.enc_hidden_act != "swish")
    return gguf_load_failure("voxtral_realtime: unsupported encoder hidden_act \"%s\"",
                             hp.enc_hidden_act.c_str());
  if (hp.proj_hidden_act != "gelu")
    return gguf_load_failure("voxtral_realtime: unsupported projector hidden_act \"%s\"",
                             hp.proj_hidden_act.c_str());
  if (hp.time_embed_dim != hp.dec_hidden_size)
    return gguf_load_failure("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                             hp.dec_hidden_size);
  if (hp.fe.type != "mel")
    return gguf_load_failure("voxtral_realtime: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  // What the graphs and runs divide by or index with: outside these ranges a file would read
  // outside a tensor, divide by zero or stop the process inside the tensor engine.
  if (hp.proj_downsample_factor < 1 || hp.audio_length_per_tok < 1 || hp.ada_hidden < 1 ||
      hp.vocab_size < 1 || hp.time_embed_dim % 2 != 0 || hp.enc_head_dim % 2 != 0 || hp.dec_head_dim % 2 != 0)
    return gguf_load_failure(
        "voxtral_realtime: downsample_factor, audio_length_per_tok, ada_hidden and vocab_size must be "
        "positive, time embed_dim and head dims even");
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1)
    return gguf_load_failure("voxtral_realtime: frontend sizes must be positive");
  if (hp.fe.num_mels != hp.enc_num_mel_bins)
    return gguf_load_failure("voxtral_realtime: frontend num_mels (%d) != encoder num_mel_bins (%d)",
                             hp.fe.num_mels, hp.enc_num_mel_bins);
  if (static_cast<int64_t>(hp.fe.hop_length) * hp.audio_length_per_tok > 0x7fffffff / 64)
    return gguf_load_failure("voxtral_realtime: hop_length x audio_length_per_tok too large");
  return TRANSCRIBE_OK;
}

int bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t E = hp.enc_d_model, M = hp.enc_num_mel_bins, G = hp.enc_ffn_dim;
  const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t P = hp.proj_input_dim, D = hp.dec_hidden_size, I = hp.dec_intermediate_size,
                V = hp.vocab_size;
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  const int64_t K = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  const int64_t H = hp.ada_hidden, T = hp.time_embed_dim;
  bool ok = bind(ctx, w.conv0_w, "enc.conv.0.weight", Kind::f32_or_f16, {3, M, E}) &&
            bind(ctx, w.conv0_b, "enc.conv.0.bias", Kind::f32, {E}) &&
            bind(ctx, w.conv1_w, "enc.conv.1.weight", Kind::f32_or_f16, {3, E, E}) &&
            bind(ctx, w.conv1_b, "enc.conv.1.bias", Kind::f32, {E}) &&
            bind(ctx, w.enc_final_norm, "enc.final_norm.weight", Kind::f32, {E});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // A layer count far above the tensors present is refused at the first missing one; the list
  // grows as layers bind rather than being sized up front.
  w.enc_layers.clear();
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    EncoderLayer& l = w.enc_layers.emplace_back();
    const auto n = [i](const char* suffix) { return layer_tensor_name("enc.blocks.", i, suffix); };
    ok = bind(ctx, l.norm_attn, n("norm_attn.weight"), Kind::f32, {E}) &&
         bind(ctx, l.q_w, n("attn.q.weight"), Kind::any, {E, A}) &&
         bind(ctx, l.q_b, n("attn.q.bias"), Kind::f32, {A}) &&
         bind(ctx, l.k_w, n("attn.k.weight"), Kind::any, {E, A}) &&
         bind(ctx, l.v_w, n("attn.v.weight"), Kind::any, {E, A}) &&
         bind(ctx, l.v_b, n("attn.v.bias"), Kind::f32, {A}) &&
         bind(ctx, l.out_w, n("attn.out.weight"), Kind::any, {A, E}) &&
         bind(ctx, l.out_b, n("attn.out.bias"), Kind::f32, {E}) &&
         bind(ctx, l.norm_ffn, n("norm_ffn.weight"), Kind::f32, {E}) &&
         bind(ctx, l.gate, n("ffn.gate.weight"), Kind::any, {E, G}) &&
         bind(ctx, l.up, n("ffn.up.weight"), Kind::any, {E, G}) &&
         bind(ctx, l.down, n("ffn.down.weight"), Kind::any, {G, E}) &&
         bind(ctx, l.down_b, n("ffn.down.bias"), Kind::f32, {E});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.gate->type != l.up->type)
      return gguf_load_failure("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
  }
  ok = bind(ctx, w.proj1, "proj.linear_1.weight", Kind::any, {P, D}) &&
       bind(ctx, w.proj2, "proj.linear_2.weight", Kind::any, {D, D}) &&
       bind(ctx, w.token_embd, "dec.token_embd.weight", Kind::any, {D, V});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec_layers.clear();
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    DecoderLayer& l = w.dec_layers.emplace_back();
    const auto n = [i](const char* suffix) { return layer_tensor_name("dec.blocks.", i, suffix); };
    ok = bind_decoder_layer(ctx, l, "dec.blocks.", i, {D, Q, K, I, hp.dec_head_dim}, kFamily) &&
         bind(ctx, l.ada_1, n("ada.linear_1.weight"), Kind::any, {D, H}) &&
         bind(ctx, l.ada_2, n("ada.linear_2.weight"), Kind::any, {H, D});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.gate->type != l.up->type)
      return gguf_load_failure("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
  }
  ok = bind(ctx, w.output_norm, "dec.output_norm.weight", Kind::f32, {D}) &&
       bind(ctx, w.time_inv_freq, "dec.time_embed.inv_freq", Kind::f32, {T / 2});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

blocks::DecoderHparams lm_hparams(const Hparams& hp) {
  blocks::DecoderHparams d;
  d.n_head = hp.dec_n_heads;
  d.n_head_kv = hp.dec_n_kv_heads;
  d.head_dim = hp.dec_head_dim;
  d.n_ctx_orig = hp.dec_max_position_embeddings;
  d.rms_eps = hp.dec_rms_norm_eps;
  d.rope_base = hp.dec_rope_theta;
  return d;
}

blocks::DecoderLayerWeights layer_weights(ggml_context* ctx, const DecoderLayer& l, ggml_tensor* ada, int j) {
  blocks::DecoderLayerWeights w;
  w.attn_norm = l.norm_attn;
  w.ffn_norm = l.norm_ffn;
  if (ada != nullptr && ctx != nullptr)
    w.ffn_norm = ggml_view_1d(ctx, ada, ada->ne[0], static_cast<size_t>(j) * ada->nb[1]);
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  w.gate_up = l.gate_up;
  w.down = l.down;
  return w;
}

int samples_per_token(const Hparams& hp) {
  return hp.fe.hop_length * hp.audio_length_per_tok;
}

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<Model> m(new Model());
  int rc = open_family_load(file, &kOps, "voxtral-mini-4b-realtime-2602", *m, m->tok,
                            [&] { set_load_defaults(*m); });
  if (rc == TRANSCRIBE_OK) rc = read_hparams(file.gguf, m->hparams);
  if (rc != TRANSCRIBE_OK) return rc;
  Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = 0;
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.tokens.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if (hp.tokenizer_vocab != hp.vocab_size)
    return gguf_load_failure("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                             hp.tokenizer_vocab, hp.vocab_size);
  m->control = {hp.bos_id, hp.streaming_pad_id, hp.eos_id, kLeftPadTokens};
  if (hp.bos_id < 0 || hp.eos_id < 0 || hp.bos_id >= hp.vocab_size || hp.eos_id >= hp.vocab_size)
    return gguf_load_failure("voxtral_realtime: tokenizer missing bos/eos id");
  if (hp.streaming_pad_id < 0 || hp.streaming_pad_id >= hp.vocab_size)
    return gguf_load_failure("voxtral_realtime: invalid streaming_pad token id");

  blocks::MelFrontendConfig fc = mel_frontend_config(hp.fe);
  fc.global_log_mel_max = hp.fe_global_log_mel_max;
  AudioLmLoad load;
  load.frontend = std::move(fc);
  load.bind = [&](ggml_context* c) { return bind_tensors(c, hp, m->weights); };
  load.gate_up = [&] { return gate_up_entries(m->weights.dec_layers); };
  load.hidden = hp.dec_hidden_size;
  load.intermediate = hp.dec_intermediate_size;
  return finish_audio_lm_model(file, params, kFamily, m, m->stores(), std::move(load), t0, out);
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<Session, Model>(model, params, kOps, out, [](Session& s, const Model& m) {
    s.ada_delay = -1;
    s.delay_tokens = -1;
    s.expected_tokens = -1;
    s.flash_encoder = s.flash_decoder = true;
    apply_flash_attn_env(s.flash_encoder, s.flash_decoder);
    const Hparams& hp = m.hparams;
    if (!blocks::causal_lm::kv_init(s.kv, m.backends.primary, kSessionKvPositions, hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1)) {
      log_printf(LOG_ERROR,
                 "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
  });
}

bool ext_supported(const transcribe_model* /*model*/, int api, uint32_t kind) {
  return api == EXT_STREAM && kind == kStreamExtKind;
}

bool reset_compute_ctx(transcribe_session& s, size_t mib) {
  // A context already large enough is emptied and kept: a new one is mapped afresh, and every page its
  // graph touches would fault in again at every stream step.
  if (s.compute_ctx != nullptr && ggml_get_mem_size(s.compute_ctx) >= (mib << 20)) {
    ggml_reset(s.compute_ctx);
    return true;
  }
  return blocks::audio_lm::fresh_compute_ctx(s.compute_ctx, mib);
}

bool ensure_sched(Session& s, const Model& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends);
}

std::vector<ggml_fp16_t> make_mask(int n_kv, int n_q, const std::function<bool(int, int)>& sees) {
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), blocked = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * static_cast<size_t>(n_q));
  for (int i = 0; i < n_q; ++i)
    for (int j = 0; j < n_kv; ++j)
      mask[static_cast<size_t>(i) * static_cast<size_t>(n_kv) + static_cast<size_t>(j)] =
          sees(i, j) ? zero : blocked;
  return mask;
}

int compute_ada_scale(Session& s, const Model& m, int delay) {
  if (s.ada_scale != nullptr && s.ada_delay == delay) return TRANSCRIBE_OK;
  const Hparams& hp = m.hparams;
  const Weights& w = m.weights;
  const int D = hp.dec_hidden_size, L = hp.dec_n_layers, h = hp.time_embed_dim / 2;
  std::vector<float> inv(static_cast<size_t>(h));
  ggml_backend_tensor_get(w.time_inv_freq, inv.data(), 0, inv.size() * sizeof(float));
  std::vector<float> e(static_cast<size_t>(D), 0.0f);
  for (int i = 0; i < h; ++i) {
    const double a = static_cast<double>(delay) * static_cast<double>(inv[static_cast<size_t>(i)]);
    e[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
    e[static_cast<size_t>(h + i)] = static_cast<float>(std::sin(a));
  }
  free_ada(s);
  ggml_init_params ap{4 * ggml_tensor_overhead(), nullptr, true};
  s.ada_ctx = ggml_init(ap);
  if (s.ada_ctx == nullptr) {
    log_printf(LOG_ERROR,
               "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s.ada_scale = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, D, L);
  ggml_set_name(s.ada_scale, "ada.scale_all");
  s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.backends.primary);
  if (s.ada_buffer == nullptr) {
    free_ada(s);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.ada_delay = -1;
  ggml_init_params cp{16u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(cp);
  if (ctx == nullptr) {
    log_printf(LOG_ERROR,
               "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  struct Guard {
    ggml_context* c;
    ~Guard() { ggml_free(c); }
  } guard{ctx};
  ggml_tensor* in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
  ggml_set_input(in);
  ggml_tensor* all = nullptr;
  for (int j = 0; j < L; ++j) {
    const DecoderLayer& l = w.dec_layers[static_cast<size_t>(j)];
    ggml_tensor* r = ggml_mul_mat(ctx, l.ada_2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, l.ada_1, in)));
    r = ggml_reshape_2d(ctx, r, D, 1);
    all = all == nullptr ? r : ggml_concat(ctx, all, r, 1);
  }
  ggml_set_output(all);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_build_forward_expand(graph, all);
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, graph,
                           "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(in, e.data(), 0, e.size() * sizeof(float));
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<float> scale(static_cast<size_t>(D) * static_cast<size_t>(L));
  ggml_backend_tensor_get(all, scale.data(), 0, scale.size() * sizeof(float));
  family::release_graphs(s.sched);
  std::vector<float> norm(static_cast<size_t>(D));
  for (int j = 0; j < L; ++j) {
    ggml_backend_tensor_get(w.dec_layers[static_cast<size_t>(j)].norm_ffn, norm.data(), 0,
                            norm.size() * sizeof(float));
    for (int i = 0; i < D; ++i) {
      float& v = scale[static_cast<size_t>(j) * static_cast<size_t>(D) + static_cast<size_t>(i)];
      v = (1.0f + v) * norm[static_cast<size_t>(i)];
    }
  }
  ggml_backend_tensor_set(s.ada_scale, scale.data(), 0, scale.size() * sizeof(float));
  s.ada_delay = delay;
  return TRANSCRIBE_OK;
}

std::string decode_text(const Model& m, const std::vector<int32_t>& ids) {
  std::vector<int32_t> kept;
  kept.reserve(ids.size());
  for (int32_t id : ids)
    if (!m.tok.is_control(id)) kept.push_back(id);
  return blocks::audio_lm::trim_space(m.tok.decode(kept.data(), static_cast<int>(kept.size())));
}

void publish_text(Session& s, const std::string& text, int64_t end_ms) {
  s.text = text;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.has_result = true;
  s.segments.clear();
  SegmentResult seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = end_ms;
  s.segments.push_back(std::move(seg));
}

void prompt_ids(const Model& m, int delay, std::vector<int32_t>& out) {
  out.assign(1, m.control.bos);
  out.insert(out.end(), static_cast<size_t>(m.control.left_pad_tokens + delay), m.control.streaming_pad);
}

const FamilyOps kOps = {
    "voxtral_realtime",
    &load_model,
    &session_init,
    &run,
    &run_batch,
    &stream_check,
    &stream_begin,
    &stream_feed,
    &stream_finalize,
    &stream_reset,
    &ext_supported,
    nullptr,
    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kOps);
}

}  // namespace transcribe::voxtral_realtime
