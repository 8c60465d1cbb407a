// Graph builders of a pre-norm transformer decoder over encoder states: token and learned position
// embeddings with a layer norm, per layer self-attention over a key/value cache, cross-attention
// over keys/values computed once per utterance and a two-matrix feed-forward block, then a final
// norm and the vocabulary head. The cache lives in a backend buffer of its own; graphs write the
// new positions into it, so a decode costs one position per token.
//
// Layouts (D width, L layers, B sequences): self K/V of layer l, sequence b, position p at
// ((l*B + b)*n_ctx + p)*D; cross K/V of layer l, sequence b, frame t at ((l*B + b)*t_enc + t)*D.
// A single-sequence cache is the case B = 1.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::blocks::encdec {

struct LayerWeights {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_k_b = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_o_w = nullptr;
  ggml_tensor* self_o_b = nullptr;
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_k_b = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_o_w = nullptr;
  ggml_tensor* cross_o_b = nullptr;
  ggml_tensor* norm3_w = nullptr;
  ggml_tensor* norm3_b = nullptr;
  ggml_tensor* ffn_up_w = nullptr;
  ggml_tensor* ffn_up_b = nullptr;
  ggml_tensor* ffn_down_w = nullptr;
  ggml_tensor* ffn_down_b = nullptr;
};

struct Weights {
  ggml_tensor* token_embd = nullptr;  // [D, V]
  ggml_tensor* pos_embd = nullptr;    // [D, P]
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::vector<LayerWeights> layers;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;  // [D, V]
  ggml_tensor* head_b = nullptr;  // [V], optional
};

// How a file names the decoder's tensors: "<layer>" holds the layer number as %d and is followed
// by the piece's name; the embedding's position table and norm are "dec.embed.pos_enc" and
// "dec.embed.norm.*" in every file.
struct TensorNames {
  const char* layer;       // "dec.layer.%d."
  const char* norm_self;   // before self-attention
  const char* norm_cross;  // before cross-attention
  const char* norm_ff;     // before the feed-forward block
  const char* attn_out;    // the attention's output projection inside "self_attn." / "cross_attn."
  const char* ff_up;
  const char* ff_down;
  const char* final_norm;  // "dec.norm"
};

// Binds the position table, the embedding norm, the layers and the final norm of a decoder of
// width D, feed-forward width G and P positions through b (the core's weight binder, as in
// bind_fastconformer); the token table and the head stay the family's, as files differ there.
// Layers are added as their tensors are found. The binder's ok.
template <class Kind, class Binder>
bool bind_decoder_body(Binder& b, const TensorNames& n, int64_t D, int64_t G, int64_t P, int n_layers,
                       Weights& w) {
  const std::string layer = n.layer;
  const auto f = [&](const char* piece) { return layer + piece; };
  const std::string norm1_w = f(n.norm_self) + ".weight", norm1_b = f(n.norm_self) + ".bias";
  const std::string norm2_w = f(n.norm_cross) + ".weight", norm2_b = f(n.norm_cross) + ".bias";
  const std::string norm3_w = f(n.norm_ff) + ".weight", norm3_b = f(n.norm_ff) + ".bias";
  const std::string out = std::string(n.attn_out);
  const std::string self_o_w = f("self_attn.") + out + ".weight", self_o_b = f("self_attn.") + out + ".bias";
  const std::string cross_o_w = f("cross_attn.") + out + ".weight",
                    cross_o_b = f("cross_attn.") + out + ".bias";
  const std::string up_w = f(n.ff_up) + ".weight", up_b = f(n.ff_up) + ".bias";
  const std::string down_w = f(n.ff_down) + ".weight", down_b = f(n.ff_down) + ".bias";
  w.pos_embd = b.get("dec.embed.pos_enc", Kind::f32, {D, P});
  w.embed_norm_w = b.get("dec.embed.norm.weight", Kind::f32, {D});
  w.embed_norm_b = b.get("dec.embed.norm.bias", Kind::f32, {D});
  w.layers.clear();
  for (int i = 0; i < n_layers && b.ok; ++i) {
    LayerWeights& l = w.layers.emplace_back();
    l.norm1_w = b.getf(Kind::f32, {D}, norm1_w.c_str(), i);
    l.norm1_b = b.getf(Kind::f32, {D}, norm1_b.c_str(), i);
    l.self_q_w = b.getf(Kind::any, {D, D}, f("self_attn.q.weight").c_str(), i);
    l.self_q_b = b.getf(Kind::f32, {D}, f("self_attn.q.bias").c_str(), i);
    l.self_k_w = b.getf(Kind::any, {D, D}, f("self_attn.k.weight").c_str(), i);
    l.self_k_b = b.getf(Kind::f32, {D}, f("self_attn.k.bias").c_str(), i);
    l.self_v_w = b.getf(Kind::any, {D, D}, f("self_attn.v.weight").c_str(), i);
    l.self_v_b = b.getf(Kind::f32, {D}, f("self_attn.v.bias").c_str(), i);
    l.self_o_w = b.getf(Kind::any, {D, D}, self_o_w.c_str(), i);
    l.self_o_b = b.getf(Kind::f32, {D}, self_o_b.c_str(), i);
    l.norm2_w = b.getf(Kind::f32, {D}, norm2_w.c_str(), i);
    l.norm2_b = b.getf(Kind::f32, {D}, norm2_b.c_str(), i);
    l.cross_q_w = b.getf(Kind::any, {D, D}, f("cross_attn.q.weight").c_str(), i);
    l.cross_q_b = b.getf(Kind::f32, {D}, f("cross_attn.q.bias").c_str(), i);
    l.cross_k_w = b.getf(Kind::any, {D, D}, f("cross_attn.k.weight").c_str(), i);
    l.cross_k_b = b.getf(Kind::f32, {D}, f("cross_attn.k.bias").c_str(), i);
    l.cross_v_w = b.getf(Kind::any, {D, D}, f("cross_attn.v.weight").c_str(), i);
    l.cross_v_b = b.getf(Kind::f32, {D}, f("cross_attn.v.bias").c_str(), i);
    l.cross_o_w = b.getf(Kind::any, {D, D}, cross_o_w.c_str(), i);
    l.cross_o_b = b.getf(Kind::f32, {D}, cross_o_b.c_str(), i);
    l.norm3_w = b.getf(Kind::f32, {D}, norm3_w.c_str(), i);
    l.norm3_b = b.getf(Kind::f32, {D}, norm3_b.c_str(), i);
    l.ffn_up_w = b.getf(Kind::any, {D, G}, up_w.c_str(), i);
    l.ffn_up_b = b.getf(Kind::f32, {G}, up_b.c_str(), i);
    l.ffn_down_w = b.getf(Kind::any, {G, D}, down_w.c_str(), i);
    l.ffn_down_b = b.getf(Kind::f32, {D}, down_b.c_str(), i);
  }
  w.final_norm_w = b.get(std::string(n.final_norm) + ".weight", Kind::f32, {D});
  w.final_norm_b = b.get(std::string(n.final_norm) + ".bias", Kind::f32, {D});
  return b.ok;
}

struct Options {
  int32_t d_model = 0;
  int32_t n_heads = 1;
  bool relu = false;  // else SiLU
  bool flash = true;
  const char* family = "decoder";        // first word of every message
  void (*keep)(ggml_tensor*) = nullptr;  // called for the named stage tensors (dumps)
};

struct KvCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_written = 0;
  int32_t t_enc = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;

  KvCache() = default;
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;
  ~KvCache() { release(); }
  void release();
  bool allocated() const { return buffer != nullptr; }
};

// kv_type 0 F32, 1 F16; anything else is refused. Logs one info line on success.
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int t_enc, int d, int n_layers, int kv_type,
             const char* family);

// B sequences (B <= 1 is the single-sequence cache); no info line.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int t_max, int d, int n_layers,
                     int n_seq, int kv_type, const char* family);

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [D, t_enc]
  ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // I32 [n]
  ggml_tensor* pos_ids = nullptr;      // I32 [n]
  ggml_tensor* causal_mask = nullptr;  // F32 [n_past + n, n], only when n >= 2
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::vector<ggml_tensor*> self_out;  // per layer, after the self-attention residual
  std::vector<ggml_tensor*> cross_out;
  std::vector<ggml_tensor*> ffn_out;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // I32 [1]
  ggml_tensor* pos_id = nullptr;    // I32 [1]
  ggml_tensor* kv_idx = nullptr;    // I64 [1]
  ggml_tensor* mask = nullptr;      // F16 [W, 1]
  ggml_tensor* argmax = nullptr;
  int32_t window = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // I32 [B]
  ggml_tensor* pos_ids = nullptr;     // I32 [B]
  ggml_tensor* kv_idx = nullptr;      // I64 [1, B]
  ggml_tensor* self_mask = nullptr;   // F16 [W, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // F16 [t_max, 1, 1, B]
  ggml_tensor* argmax = nullptr;      // I32 [B]
  int32_t window = 0;
  int32_t n_seq = 0;
  ggml_cgraph* graph = nullptr;
};

// The cross keys and values of every layer from the encoder output, copied into the cache.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Options& opt, KvCache& cache,
                                  int t_enc);
// n tokens at cache positions n_past..n_past+n-1: writes their keys/values and attends over
// 0..n_past+n-1. With argmax_only the last position's argmax is the output ("dec.argmax"), else
// the log-softmax of every position ("dec.logits").
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Options& opt, KvCache& cache,
                                    int n_tokens, int n_past, int t_enc, bool argmax_only);
// One token written at row "step.kv_idx", attending over the first `window` rows through
// "step.mask" (0 visible, -inf hidden); built once, reused for every step.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Options& opt, KvCache& cache,
                           int window, int t_enc);
// The cross keys and values of B padded utterances, "dec.encoder_out" F32 [D, t_max, B].
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Options& opt,
                                          KvCache& cache, int t_max, int n_seq);
// One token of each of B sequences, each written at its own "step.kv_idx" row and attending over
// the first `window` rows of its own block ("step.self_mask") and its own padded frames
// ("step.cross_mask"). Fused attention only: without opt.flash the build is refused.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Options& opt,
                                          KvCache& cache, int window, int t_max, int n_seq);
// Query of x against layer `layer`'s cross keys/values over t_enc frames, through the output
// projection.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& cache, const LayerWeights& l,
                             const Options& opt, int layer, int t_enc);

// Fills the [n_kv, n] causal mask: 0 where column <= n_past + row, -1e9 elsewhere.
void fill_causal_mask(std::vector<float>& out, int n_tokens, int n_past);

}  // namespace transcribe::blocks::encdec
