// The cross-attention decode loop of the encoder-decoder families (canary, cohere, moonshine):
// greedy steps after the prompt over a decoder, its self-attention cache and the cross keys and
// values of one utterance. decode_steps chooses the strategy by backend: CPU-class backends build a
// one-token graph per step over exactly the written rows, the others one step graph over a fixed
// window, built once per utterance. The graphs are the shared pre-norm decoder's unless the family
// brings its own (StepGraphs). The family keeps its prompt, its result and its words.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/encdec_decoder.h"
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

}  // namespace transcribe::family
