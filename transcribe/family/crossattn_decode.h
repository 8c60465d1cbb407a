// The cross-attention decode loop of the encoder-decoder families (canary, cohere, moonshine,
// moonshine_streaming): greedy steps after the prompt over a decoder, its self-attention cache and
// the cross keys and values of one utterance. decode_steps chooses the strategy by backend:
// CPU-class backends build a one-token graph per step over exactly the written rows, the others one
// step graph over a fixed window, built once per utterance. The graphs are the shared pre-norm
// decoder's unless the family brings its own (StepGraphs). The family keeps its prompt, its result
// and its words. Its lockstep form decodes a batch together: compute_cross_rows packs the
// utterances' encoder rows into the batched cross keys and values and masks their padding,
// decode_lockstep runs every sequence through one batched step graph, and lockstep_results gives
// each utterance its result.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/encdec_decoder.h"
#include "blocks/tokenizer.h"
#include "core/model.h"
#include "family/decoder_graph.h"

namespace transcribe::family {

// A family's own decoder graphs, for one whose decoder is not the shared block.
struct StepGraphs {
  int n_ctx = 0;   // the cache's rows
  int window = 0;  // the fixed window's rows; 0 for the shared rule (the budget's power of two)
  // One token at n_past over the rows before it (its input_id, position, argmax and graph).
  std::function<DecoderStep(ggml_context* ctx, int n_past)> one_token;
  // One token over a fixed window of `rows` cache rows (with kv_idx and an F16 mask).
  std::function<DecoderStep(ggml_context* ctx, int rows)> fixed_window;
  // The cache holds n_rows written rows after a step.
  std::function<void(int n_rows)> advance;
};

struct CrossAttentionDecode {
  const char* who = nullptr;  // opens every message ("canary run")
  ggml_backend_sched_t sched = nullptr;
  const blocks::encdec::Weights* weights = nullptr;
  blocks::encdec::Options options;
  blocks::encdec::KvCache* kv = nullptr;  // the shared block's cache; unused with own graphs
  StepGraphs own;                         // set one_token (and fixed_window) to use them
  int t_enc = 0;
  int n_prompt = 0;  // the prompt's rows, already in the cache
  int max_new = 0;   // the budget, the token the prompt chose included
  int32_t eos = -1;
  bool serial = true;          // a graph per step (CPU-class backends), else a fixed window
  bool count_written = false;  // each step also moves the cache's written rows
  // A fresh compute context of `bytes` for the next graph; null when memory runs out.
  std::function<ggml_context*(size_t bytes)> context;
  // The cache (or the window) is full at n_past before the end token; the decode ends there.
  std::function<void(int n_past, int window)> on_full;
  // Optional: each step's graph after it computed the token at n_past (the family's dumps).
  std::function<void(int n_past)> after_step;
};

// Greedy steps from `last` (the prompt's choice) until the end token, the budget or the cache's
// end: each chosen token but the end token appended to tokens, `last` the latest choice.
// TRANSCRIBE_OK (also when the cache ends the decode), TRANSCRIBE_ERR_ABORTED,
// TRANSCRIBE_ERR_OUT_OF_MEMORY, or TRANSCRIBE_ERR_GGUF_LOAD for a step that cannot be built or
// computed (the tokens so far are kept).
int decode_steps(transcribe_session& s, const CrossAttentionDecode& d, std::vector<int32_t>& tokens,
                 int32_t& last);

// The prompt's choice: the first index of the largest value in the last row of F32 logits [V, rows].
int32_t argmax_last_row(const ggml_tensor* logits);

// ---- the lockstep form: the utterances of a batch decoded together ----

// One utterance's encoder output for the batched cross keys and values: t_enc rows of the decoder's
// width, or none (null) for one that did not encode.
struct CrossRows {
  const std::vector<float>* rows = nullptr;
  int t_enc = 0;
};

// The utterances' rows (width d) zero-padded to t_max each, utterance-major, into packed, and the
// cross-attention mask (F16, t_max x utterances) open over each one's own rows. An utterance without
// rows keeps one open row, or its softmax has nothing to weigh; rows of any other size than
// d x t_enc are left out rather than read past.
void pad_cross_rows(const std::vector<CrossRows>& utterances, int d, int t_max, std::vector<float>& packed,
                    std::vector<ggml_fp16_t>& cross_mask);

// The batch's cross keys and values: the utterances' rows padded into the allocated graph's input
// (d x t_max x utterances) and the graph computed, their mask into cross_mask. TRANSCRIBE_OK, or
// TRANSCRIBE_ERR_GGUF_LOAD when the graph fails.
int compute_cross_rows(ggml_backend_sched_t sched, ggml_cgraph* graph, ggml_tensor* input,
                       const std::vector<CrossRows>& utterances, int d, int t_max,
                       std::vector<ggml_fp16_t>& cross_mask);

// A batched step graph's inputs and its choice, one entry a sequence: the same step tensors as the
// causal decoders' batched generation.
using LockstepIO = blocks::causal_lm::StepTensors;

// Builds and places the batched step graph over a self-attention window of `window` rows; false
// when it cannot.
using LockstepStep = std::function<bool(int window, LockstepIO& io)>;

// A family's batched step graph g, allocated, as the loop's step tensors (its token ids, positions,
// cache rows, self mask, argmax and graph), with the batch's cross mask uploaded.
template <class BatchedStep>
void hand_over_step(const BatchedStep& g, const std::vector<ggml_fp16_t>& cross_mask, LockstepIO& io) {
  ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
  io = LockstepIO{.tokens = g.token_ids,
                  .positions = g.pos_ids,
                  .rows = g.kv_idx,
                  .mask = g.self_mask,
                  .next = g.argmax,
                  .graph = g.graph};
}

// One lockstep decode: the scheduler, the family's batched step graph, the prompt and the limits.
struct Lockstep {
  ggml_backend_sched_t sched = nullptr;
  LockstepStep step;
  const int32_t* prompt = nullptr;  // fed to every sequence, one step a token
  int prompt_len = 0;
  int window = 0;   // the first window's rows; it doubles as the positions reach it
  int max_new = 0;  // the budget, the token the prompt chose included
  int cap = 0;      // the window's largest size and the positions' end
  int32_t eos = -1;
  int sequences = 0;
  std::vector<bool> active;  // an inactive sequence rides along and produces nothing
};

// Greedy decode of every sequence in lockstep: the prompt, then each active sequence's last choice
// (finished ones feed the end token) until every one chose the end token, the budget or the cap.
// tokens gets each sequence's choices but the end token, truncated which active ones never chose
// it, steps (optional) the graphs computed. TRANSCRIBE_OK, TRANSCRIBE_ERR_ABORTED,
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a prompt the cap leaves no mask room for,
// TRANSCRIBE_ERR_OUT_OF_MEMORY when a grown window's graph cannot be placed, or
// TRANSCRIBE_ERR_GGUF_LOAD for a step graph that cannot be built, is mis-shaped or fails.
int decode_lockstep(transcribe_session& s, const Lockstep& d, std::vector<std::vector<int32_t>>& tokens,
                    std::vector<bool>& truncated, int* steps = nullptr);

// One result for each utterance of a lockstep batch, in order: one that did not decode (not valid)
// gets TRANSCRIBE_ERR_INVALID_ARGUMENT alone; the others their text (a leading space dropped) as
// one segment, TRANSCRIBE_ERR_TRUNCATED for one cut at the cap, and the batch's encode and decode
// times shared among them. The cut ones are warned about once: "<who>: N of M utterances truncated"
// at the position cap `cap`, the session marked truncated.
void lockstep_results(transcribe_session& s, const blocks::Tokenizer& tok, const std::vector<bool>& valid,
                      const std::vector<std::vector<int32_t>>& tokens, const std::vector<bool>& truncated,
                      int64_t encode_us, int64_t decode_us, int cap, const char* who);

}  // namespace transcribe::family
