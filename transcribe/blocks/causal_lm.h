// The causal language-model decoder shared by the audio-language-model families: the key/value
// cache with its sizing and release, the prompt-chunk mask and chunk length, the graph builders of
// one decoder block (prompt, one token, several tokens, several sequences), the packing of gate
// and up weights into one matrix, and the batched greedy generation loop.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::blocks {

struct KvCache {
  ggml_tensor* k = nullptr;  // [layer][sequence][row][n_head_kv * head_dim]
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t capacity = 0;
  int32_t n_past = 0;
  int32_t n_kv_used = 0;
  int32_t n_seq = 1;

  // Frees the buffer and context; capacity and n_seq keep their values. Safe to call twice.
  void release();
};

struct DecoderHparams {
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  int32_t n_ctx_orig = 0;
  float rms_eps = 1e-6f;
  float rope_base = 10000.0f;
  float attn_scale = 0.0f;      // 0: 1 / sqrt(head_dim)
  float residual_scale = 1.0f;  // scales the attention and feed-forward outputs before each residual
};

struct DecoderLayerWeights {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;   // optional, per head
  ggml_tensor* k_norm = nullptr;   // optional, per head
  ggml_tensor* gate_up = nullptr;  // [n_embd, 2 * n_ff]: gate rows, then up rows
  ggml_tensor* down = nullptr;
  ggml_tensor* ffn_scale = nullptr;  // optional, after the feed-forward norm
};

// Owns packed weights: a context and the backend buffer holding their data.
struct WeightBuffer {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  // Matrices of another context that place_gate_up gave memory in this store: when the store is
  // replaced, they are moved with their bytes or let go, never left pointing into freed memory.
  std::vector<ggml_tensor*> placed;
  void release();
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor** dest = nullptr;  // receives the packed tensor
};

// The packed [hidden, 2 x intermediate] tensor of each entry (its gate's rows, then its up's) in
// `out`, its slot pointed at it. Where place_gate_up put the entries' matrices in `out` before they
// were read, and they are still there, nothing is copied; otherwise their bytes are copied into a
// store of their own (which then replaces `out`).
bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                  const std::vector<GateUpEntry>& entries, WeightBuffer& out, const char* caller);
// Before the weights are read: the packed tensors' store in `out`, each entry's gate and up matrix
// given its half of its packed tensor as its memory, so that the file's bytes are read straight into
// the packed form and the model holds them once. Entries that cannot be packed are left alone (with
// `out` empty), for pack_gate_up to refuse as it would.
void place_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                   const std::vector<GateUpEntry>& entries, WeightBuffer& out);

namespace causal_lm {

// The step tensors of one generation step; the families' own step record converts to it.
struct StepTensors {
  ggml_tensor* tokens = nullptr;     // I32 [S]
  ggml_tensor* positions = nullptr;  // I32 [S]
  ggml_tensor* rows = nullptr;       // I64 [S]
  ggml_tensor* mask = nullptr;       // F16 [window, S]
  ggml_tensor* next = nullptr;       // I32 [S], written by the graph
  ggml_cgraph* graph = nullptr;
};

struct GenerateState {
  std::vector<uint8_t> active;
  std::vector<int32_t> last_token;  // fed at the next step
  std::vector<int32_t> position;    // the cache row that token is written to
};

struct GenerateTiming {
  int steps = 0;
  int64_t elapsed_us = 0;
};

bool kv_init(KvCache& cache, ggml_backend_t backend, int capacity, int f1, int f2, int f3, int kv_type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int capacity, int f1, int f2, int f3, int n_seq,
                     int kv_type);
int kv_capacity(int n, int max);
// Row i of the T_chunk x max_n_kv F16 mask sees columns 0 .. n_past + i. Returns false (after an
// error line, writing nothing) for a geometry that does not fit.
bool build_prefill_mask(ggml_fp16_t* mask, int max_n_kv, int t_chunk, int n_past);
int prefill_chunk();

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                           const DecoderLayerWeights& w, const DecoderHparams& hp, const KvCache& cache,
                           int layer, int t, ggml_tensor* mask, ggml_tensor* positions, bool flash,
                           bool last_only, int seq, int n_seq);
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayerWeights& w,
                        const DecoderHparams& hp, const KvCache& cache, int layer, int n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row, bool flash);
ggml_tensor* block_verify(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderLayerWeights& w,
                          const DecoderHparams& hp, const KvCache& cache, int layer, int t, int n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                const DecoderLayerWeights& w, const DecoderHparams& hp, const KvCache& cache,
                                int layer, int n_kv, int s, ggml_tensor* mask, ggml_tensor* positions,
                                ggml_tensor* rows, bool flash);
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const DecoderLayerWeights& w, const DecoderHparams& hp,
                                   const KvCache& cache, int layer, int t, int s, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool flash);

// The block's weights as they are, for a stack over them.
inline DecoderLayerWeights layer_weights_of(const DecoderLayerWeights& w) {
  return w;
}

// A family's decoder layer record seen as the block's weights; the families name their tensors
// alike (norm_attn, norm_ffn, q, k, v, o, gate_up, down, and q_norm, k_norm where they have them).
template <class Layer>
DecoderLayerWeights layer_weights_of(const Layer& l) {
  DecoderLayerWeights w;
  w.attn_norm = l.norm_attn;
  w.ffn_norm = l.norm_ffn;
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  if constexpr (requires { l.q_norm; }) w.q_norm = l.q_norm;
  if constexpr (requires { l.k_norm; }) w.k_norm = l.k_norm;
  w.gate_up = l.gate_up;
  w.down = l.down;
  return w;
}

// The outputs of a prompt's pass through every block: the last one's (null when a block cannot be
// built), and for dumps block 0's ("dec.block.0.out") and, with two blocks or more, those of the
// middle block L/2 and the last one ("dec.block.<l>.out"; the two are one with two blocks).
struct PrefillStack {
  ggml_tensor* out = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
};

// Names block l's output for dumps; null stays null.
ggml_tensor* name_block_output(ggml_tensor* x, size_t layer);

// t prompt rows through all blocks of one sequence; with last_only the last block keeps only the
// last row.
template <class Layer>
PrefillStack prefill_stack(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                           const std::vector<Layer>& layers, const DecoderHparams& hp, const KvCache& cache,
                           int t, ggml_tensor* mask, ggml_tensor* positions, bool flash, bool last_only) {
  PrefillStack r;
  for (size_t l = 0; l < layers.size() && x != nullptr; ++l) {
    const bool last = l + 1 == layers.size();
    x = block_prefill(ctx, graph, x, layer_weights_of(layers[l]), hp, cache, static_cast<int>(l), t, mask,
                      positions, flash, last && last_only, 0, 1);
    if (l == 0) r.block0 = name_block_output(x, l);
    if (l != 0 && l == layers.size() / 2) r.block_mid = name_block_output(x, l);
    if (l != 0 && last) r.block_last = name_block_output(x, l);
  }
  r.out = x;
  return r;
}

// One token through all blocks, written at cache row `row` and attending over the first n_kv rows.
template <class Layer>
ggml_tensor* step_stack(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                        const std::vector<Layer>& layers, const DecoderHparams& hp, const KvCache& cache,
                        int n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row, bool flash) {
  for (size_t l = 0; l < layers.size() && x != nullptr; ++l)
    x = block_step(ctx, graph, x, layer_weights_of(layers[l]), hp, cache, static_cast<int>(l), n_kv, mask,
                   positions, row, flash);
  return x;
}

// t rows of one sequence written at cache rows `rows`, each attending over the first n_kv rows
// through `mask`.
template <class Layer>
ggml_tensor* verify_stack(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                          const std::vector<Layer>& layers, const DecoderHparams& hp, const KvCache& cache,
                          int t, int n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                          bool flash) {
  for (size_t l = 0; l < layers.size() && x != nullptr; ++l)
    x = block_verify(ctx, graph, x, layer_weights_of(layers[l]), hp, cache, static_cast<int>(l), t, n_kv,
                     mask, positions, rows, flash);
  return x;
}

// The padded prompts of s sequences through all blocks; null when a block cannot be built.
template <class Layer>
ggml_tensor* prefill_stack_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const std::vector<Layer>& layers, const DecoderHparams& hp,
                                   const KvCache& cache, int t, int s, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  for (size_t l = 0; l < layers.size() && x != nullptr; ++l)
    x = block_prefill_batched(ctx, graph, x, layer_weights_of(layers[l]), hp, cache, static_cast<int>(l), t,
                              s, mask, positions, rows, flash);
  return x;
}

// One token of each of s sequences through all blocks; null when a block cannot be built.
template <class Layer>
ggml_tensor* step_stack_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                const std::vector<Layer>& layers, const DecoderHparams& hp,
                                const KvCache& cache, int n_kv, int s, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  for (size_t l = 0; l < layers.size() && x != nullptr; ++l)
    x = block_step_batched(ctx, graph, x, layer_weights_of(layers[l]), hp, cache, static_cast<int>(l), n_kv,
                           s, mask, positions, rows, flash);
  return x;
}

// The final RMS norm of x [D, T] scaled by `norm` ("dec.out_before_head" into *before_head), then
// the output head (the token embedding where it is tied) over the last row only: the logits [vocab].
ggml_tensor* last_row_logits(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm, ggml_tensor* head,
                             float eps, int64_t vocab, ggml_tensor** before_head);

// The loop itself; should_abort is asked before every step. Statuses: 0, 1 (state or step tensors
// that do not fit S), 4 (a step failed), 13 (aborted).
int generate_batched_steps(const std::function<bool()>& should_abort, ggml_backend_sched_t sched,
                           const StepTensors& io, int s, int window, int32_t end_token, int max_new_tokens,
                           const GenerateState& state, std::vector<std::vector<int32_t>>& outputs,
                           GenerateTiming* timing, std::vector<bool>* truncated);

// Greedy decode of S sequences after their prompts were prefilled. Session is the library's session
// (its abort callback is asked before every step and `aborted` set when it stops the loop); StepIO
// is any record with the tensors of StepTensors.
template <class Session, class StepIO>
int generate_batched(Session* session, ggml_backend_sched_t sched, const StepIO& io, int s, int window,
                     int32_t end_token, int max_new_tokens, const GenerateState& state,
                     std::vector<std::vector<int32_t>>& outputs, GenerateTiming* timing,
                     std::vector<bool>* truncated) {
  const StepTensors tensors{io.tokens, io.positions, io.rows, io.mask, io.next, io.graph};
  const auto should_abort = [session]() {
    if (session == nullptr || session->abort_callback == nullptr) return false;
    if (session->abort_callback(session->abort_user_data) == 0) return false;
    session->aborted = true;
    return true;
  };
  return generate_batched_steps(should_abort, sched, tensors, s, window, end_token, max_new_tokens, state,
                                outputs, timing, truncated);
}

}  // namespace causal_lm
}  // namespace transcribe::blocks
