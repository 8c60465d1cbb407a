// The decoder graphs of the audio-language-model families, built from one description of the
// decoder: the token embeddings (with the audio rows added where the prompt has them), the causal
// blocks over the key/value cache, the final norm, the head and the argmax. The one-token step, the
// batched step and the batched prompt are passes of that one builder; a family fills in what its
// decoder is (its tables, blocks and scales), checks its own arguments with its own messages, and
// states only the rest.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/graph_util.h"

namespace transcribe::family {

// What a family's decoder is made of.
struct Decoder {
  ggml_tensor* token_embd = nullptr;  // the rows the token ids pick, cast to F32 when stored otherwise
  std::vector<blocks::DecoderLayerWeights> layers;
  blocks::DecoderHparams lm;
  const blocks::KvCache* kv = nullptr;
  int64_t width = 0;  // the decoder's hidden width
  int64_t vocab = 0;
  ggml_tensor* output_norm = nullptr;  // the final RMS norm's scale
  float norm_eps = 1e-6f;
  ggml_tensor* head = nullptr;       // the output head (the token embedding where it is tied)
  std::optional<float> input_scale;  // scales the first block's input rows (an embedding multiplier)
  std::optional<float> logit_scale;  // scales the head's output
  // Every token's embedding has an audio row added (none dropped): the steps take one audio row a
  // token, and the batched prompt takes its audio rows without dropping text rows.
  bool audio_per_token = false;
  bool flash = true;
};

// The tables and widths of a decoder's ends: the token embedding, the final norm and the head.
struct DecoderEnds {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* head = nullptr;
  int64_t width = 0;
  int64_t vocab = 0;
  float norm_eps = 1e-6f;
};

// A family's decoder: its layer records seen as the blocks' weights, its hyperparameters, cache and
// ends. The scales, when it has them, are the family's to set.
template <class Layer>
Decoder describe_decoder(const std::vector<Layer>& layers, const blocks::DecoderHparams& lm,
                         const blocks::KvCache& kv, const DecoderEnds& ends, bool flash) {
  Decoder d;
  d.layers.reserve(layers.size());
  for (const Layer& l : layers) d.layers.push_back(blocks::causal_lm::layer_weights_of(l));
  d.lm = lm;
  d.kv = &kv;
  d.token_embd = ends.token_embd;
  d.output_norm = ends.output_norm;
  d.head = ends.head;
  d.width = ends.width;
  d.vocab = ends.vocab;
  d.norm_eps = ends.norm_eps;
  d.flash = flash;
  return d;
}

// The final norm and the head over rows x [width, n]: the logits [vocab, n].
ggml_tensor* decoder_head(ggml_context* ctx, const Decoder& d, ggml_tensor* x);

// The embedding rows of ids, as F32 whatever the table's storage type.
ggml_tensor* embed_tokens(ggml_context* ctx, ggml_tensor* table, ggml_tensor* ids);

// One token written at cache row kv_idx and attending over the first n_kv rows.
struct DecoderStep {
  ggml_tensor* input_id = nullptr;  // I32 [1], step.input_id
  ggml_tensor* audio_in = nullptr;  // F32 [width, 1], step.audio_in, with an audio row a token
  ggml_tensor* position = nullptr;  // I32 [1], step.position
  ggml_tensor* kv_idx = nullptr;    // I64 [1], step.kv_idx
  ggml_tensor* mask = nullptr;      // F16 [n_kv, 1], step.mask
  ggml_tensor* logits = nullptr;    // [vocab], step.logits
  ggml_tensor* argmax = nullptr;    // I32 [1], step.argmax
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
};

// One token of each of n sequences.
struct DecoderBatchedStep {
  ggml_tensor* tokens = nullptr;     // I32 [n], step.input_ids
  ggml_tensor* audio_in = nullptr;   // F32 [width, n], step.audio_in, with an audio row a token
  ggml_tensor* positions = nullptr;  // I32 [n], step.position
  ggml_tensor* rows = nullptr;       // I64 [1, n], step.kv_idx
  ggml_tensor* mask = nullptr;       // F16 [n_kv, 1, 1, n], step.mask
  ggml_tensor* logits = nullptr;     // [vocab, n], step.logits
  ggml_tensor* next = nullptr;       // I32 [n], step.argmax
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
  int32_t n = 0;
};

// t rows of one sequence written at cache rows kv_idx, each attending over the first n_kv rows
// through mask, and the token each row chooses: one pass decides several positions when the tokens
// fed after the first are guesses the pass confirms.
struct DecoderVerify {
  ggml_tensor* input_ids = nullptr;  // I32 [t], verify.input_ids
  ggml_tensor* audio = nullptr;      // F32 [width, t], verify.audio, with an audio row a token
  ggml_tensor* positions = nullptr;  // I32 [t], verify.positions
  ggml_tensor* kv_idx = nullptr;     // I64 [t], verify.kv_idx
  ggml_tensor* mask = nullptr;       // F16 [n_kv, t], verify.mask
  ggml_tensor* logits = nullptr;     // [vocab, t], verify.logits
  ggml_tensor* argmax = nullptr;     // I32 [t], verify.argmax
  ggml_cgraph* graph = nullptr;
  int32_t t = 0;
  int32_t n_kv = 0;
};

// The prompts of n sequences, each padded to l rows, and the token each chooses at its last row.
struct DecoderBatchedPrefill {
  ggml_tensor* input_ids = nullptr;  // I32 [l, n], 0 past a prompt's end
  ggml_tensor* audio = nullptr;      // F32 [width, l * n], the audio rows, 0 elsewhere
  ggml_tensor* keep = nullptr;       // F32 [1, l * n], 0 on audio rows (their text embedding is dropped);
                                     // none with an audio row a token
  ggml_tensor* positions = nullptr;  // I32 [l * n], 0 .. l - 1 in each sequence
  ggml_tensor* mask = nullptr;       // F16 [l, l], causal
  ggml_tensor* rows = nullptr;       // I64 [l, n], the cache rows written
  ggml_tensor* last_idx = nullptr;   // I32 [1, n], each prompt's last row
  ggml_tensor* logits = nullptr;     // [vocab, n], prefill.logits
  ggml_tensor* argmax = nullptr;     // I32 [n], prefill.argmax
  ggml_cgraph* graph = nullptr;
  int32_t l = 0;
  int32_t n = 0;
};

// A prompt of t rows x [width, t] (the input scale the family's to apply) through every block (cache
// rows 0 .. t-1, the causal mask over them) to the logits of its last row, made an output of graph. With
// last_only the last block keeps only the last row; with every_row the logits are those of every row
// (a teacher-forced pass). Null logits when a part cannot be built.
struct PromptPass {
  blocks::causal_lm::PrefillStack blocks;  // the blocks' outputs, for dumps
  ggml_tensor* before_head = nullptr;      // the final norm's output, "dec.out_before_head"
  ggml_tensor* logits = nullptr;           // [vocab], or [vocab, t] with every_row
};
PromptPass build_prompt_pass(ggml_context* ctx, ggml_cgraph* graph, const Decoder& d, ggml_tensor* x, int t,
                             ggml_tensor* mask, ggml_tensor* positions, bool last_only,
                             bool every_row = false);

// A chunk of a long prompt: t rows x written at cache rows `rows`, each attending over the first
// n_kv rows through mask. The last chunk's result is the logits [vocab] of its last row, named
// "dec.logits_raw", an output of graph and kept for dumps; an earlier chunk's is the blocks' output,
// computed for the cache rows it writes. Null when a part cannot be built.
ggml_tensor* build_chunk_pass(ggml_context* ctx, ggml_cgraph* graph, const Decoder& d, ggml_tensor* x, int t,
                              int n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                              bool is_last);

// What a builder says when it fails, in the family's words: "<who>: <graph_failed>" when the graph
// cannot be made, and with block_failed "<who>: a decoder block cannot be built". Null who says
// nothing.
struct DecoderLog {
  const char* who = nullptr;
  bool block_failed = false;
  const char* graph_failed = "ggml_new_graph_custom failed";
};

// Each builder returns an empty record (graph null) when an input, the graph or a block cannot be
// made. The family checks its arguments and the cache before.

// The step; logits_keeper, when given, is handed the logits (to keep them for dumps or the host).
DecoderStep build_decoder_step(ggml_context* ctx, const Decoder& d, int n_kv, DecoderLog log,
                               blocks::Keeper logits_keeper = nullptr);

// The verify pass; logits_keeper, when given, is handed the logits.
DecoderVerify build_decoder_verify(ggml_context* ctx, const Decoder& d, int t, int n_kv, DecoderLog log,
                                   blocks::Keeper logits_keeper = nullptr);

DecoderBatchedStep build_decoder_batched_step(ggml_context* ctx, const Decoder& d, int n_kv, int n,
                                              DecoderLog log);

DecoderBatchedPrefill build_decoder_batched_prefill(ggml_context* ctx, const Decoder& d, int l, int n,
                                                    DecoderLog log);

}  // namespace transcribe::family
