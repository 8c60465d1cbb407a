// The audio-language-model families' decoder graphs from one builder (see decoder_graph.h).
#include "family/decoder_graph.h"

#include "core/dump.h"
#include "core/log.h"

namespace transcribe::family {

using blocks::input;
using blocks::named;
using blocks::detail::all;

namespace {

enum class Pass { step, verify, batched_step, batched_prefill };

// A pass's inputs and extent: t rows of each of n sequences, attending over n_kv cache rows.
struct PassInputs {
  ggml_tensor* ids = nullptr;
  ggml_tensor* keep = nullptr;   // with audio, the prompt's text rows kept
  ggml_tensor* audio = nullptr;  // the audio rows added (in place of the dropped ones, with keep)
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* rows = nullptr;
  ggml_tensor* last_idx = nullptr;  // the row of each sequence whose token is chosen
  int t = 1;
  int n = 1;
  int n_kv = 0;
};

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const DecoderLog& log) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr && log.who != nullptr) log_printf(LOG_ERROR, "%s: %s", log.who, log.graph_failed);
  return graph;
}

// The decoder itself: the embedded rows (the audio rows in place of the text rows they replace),
// the blocks over the cache, the chosen rows, the head and the argmax. The argmax, null when a part
// cannot be built; its logits into *logits.
ggml_tensor* decode(ggml_context* ctx, ggml_cgraph* graph, const Decoder& d, Pass pass, const PassInputs& in,
                    const DecoderLog& log, ggml_tensor** logits) {
  const bool prompt = pass == Pass::batched_prefill;
  ggml_tensor* x =
      embed_tokens(ctx, d.token_embd, prompt ? ggml_reshape_1d(ctx, in.ids, int64_t{in.t} * in.n) : in.ids);
  if (in.keep != nullptr) x = ggml_mul(ctx, x, in.keep);
  if (in.audio != nullptr) x = ggml_add(ctx, x, in.audio);
  if (d.input_scale) x = ggml_scale(ctx, x, *d.input_scale);
  const blocks::KvCache& kv = *d.kv;
  switch (pass) {
    case Pass::step:
      x = blocks::causal_lm::step_stack(ctx, graph, x, d.layers, d.lm, kv, in.n_kv, in.mask, in.positions,
                                        in.rows, d.flash);
      break;
    case Pass::verify:
      x = blocks::causal_lm::verify_stack(ctx, graph, x, d.layers, d.lm, kv, in.t, in.n_kv, in.mask,
                                          in.positions, in.rows, d.flash);
      break;
    case Pass::batched_step:
      x = blocks::causal_lm::step_stack_batched(ctx, graph, x, d.layers, d.lm, kv, in.n_kv, in.n, in.mask,
                                                in.positions, in.rows, true);
      break;
    case Pass::batched_prefill:
      x = blocks::causal_lm::prefill_stack_batched(ctx, graph, ggml_reshape_3d(ctx, x, d.width, in.t, in.n),
                                                   d.layers, d.lm, kv, in.t, in.n, in.mask, in.positions,
                                                   in.rows, true);
      // Row last_idx[k] of sequence k.
      x = ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, d.width, in.t, in.n), in.last_idx);
      x = ggml_reshape_2d(ctx, x, d.width, in.n);
      break;
  }
  if (x == nullptr) {
    if (log.block_failed && log.who != nullptr)
      log_printf(LOG_ERROR, "%s: a decoder block cannot be built", log.who);
    return nullptr;
  }
  ggml_tensor* l = decoder_head(ctx, d, x);
  if (pass == Pass::step) l = ggml_reshape_1d(ctx, l, d.vocab);
  *logits = l;
  return ggml_argmax(ctx, l);
}

}  // namespace

ggml_tensor* embed_tokens(ggml_context* ctx, ggml_tensor* table, ggml_tensor* ids) {
  ggml_tensor* x = ggml_get_rows(ctx, table, ids);
  if (x != nullptr && x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
  return x;
}

ggml_tensor* decoder_head(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.norm_eps), d.output_norm);
  ggml_tensor* logits = ggml_mul_mat(ctx, d.head, h);
  return d.logit_scale ? ggml_scale(ctx, logits, *d.logit_scale) : logits;
}

PromptPass build_prompt_pass(ggml_context* ctx, ggml_cgraph* graph, const Decoder& d, ggml_tensor* x, int t,
                             ggml_tensor* mask, ggml_tensor* positions, bool last_only, bool every_row) {
  PromptPass p;
  p.blocks = blocks::causal_lm::prefill_stack(ctx, graph, x, d.layers, d.lm, *d.kv, t, mask, positions,
                                              d.flash, last_only);
  if (p.blocks.out == nullptr) return p;
  if (every_row) {
    p.before_head = named(ggml_mul(ctx, ggml_rms_norm(ctx, p.blocks.out, d.norm_eps), d.output_norm),
                          "dec.out_before_head");
    p.logits = ggml_mul_mat(ctx, d.head, p.before_head);
  } else {
    p.logits = blocks::causal_lm::last_row_logits(ctx, p.blocks.out, d.output_norm, d.head, d.norm_eps,
                                                  d.vocab, &p.before_head);
  }
  if (d.logit_scale) p.logits = ggml_scale(ctx, p.logits, *d.logit_scale);
  if (p.logits == nullptr) return p;
  ggml_set_output(p.logits);
  ggml_build_forward_expand(graph, p.logits);
  return p;
}

ggml_tensor* build_chunk_pass(ggml_context* ctx, ggml_cgraph* graph, const Decoder& d, ggml_tensor* x, int t,
                              int n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                              bool is_last) {
  x = blocks::causal_lm::verify_stack(ctx, graph, x, d.layers, d.lm, *d.kv, t, n_kv, mask, positions, rows,
                                      d.flash);
  if (x == nullptr) return nullptr;
  if (!is_last) {
    // Nothing reads the last block's output, but every block must run to write its cache rows.
    ggml_build_forward_expand(graph, x);
    return x;
  }
  ggml_tensor* last = x->ne[1] <= 1
                          ? x
                          : ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1],
                                                        static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
  ggml_tensor* logits = named(ggml_reshape_1d(ctx, decoder_head(ctx, d, last), d.vocab), "dec.logits_raw");
  if (logits == nullptr) return nullptr;
  ggml_set_output(logits);
  dump_keep_tensor(logits);
  ggml_build_forward_expand(graph, logits);
  return logits;
}

DecoderStep build_decoder_step(ggml_context* ctx, const Decoder& d, int n_kv, DecoderLog log,
                               blocks::Keeper logits_keeper) {
  DecoderStep r;
  r.n_kv = n_kv;
  r.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  if (d.audio_per_token)
    r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.width, 1), "step.audio_in");
  r.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
  if (!all({r.input_id, r.position, r.kv_idx, r.mask}) || (d.audio_per_token && r.audio_in == nullptr))
    return DecoderStep{};
  ggml_cgraph* graph = new_graph(ctx, 8192, log);
  if (graph == nullptr) return DecoderStep{};
  PassInputs in;
  in.ids = r.input_id;
  in.audio = r.audio_in;
  in.positions = r.position;
  in.mask = r.mask;
  in.rows = r.kv_idx;
  in.n_kv = n_kv;
  ggml_tensor* logits = nullptr;
  ggml_tensor* am = decode(ctx, graph, d, Pass::step, in, log, &logits);
  if (am == nullptr) return DecoderStep{};
  r.logits = named(logits, "step.logits");
  r.argmax = named(am, "step.argmax");
  ggml_set_output(am);
  if (logits_keeper != nullptr) logits_keeper(logits);
  ggml_build_forward_expand(graph, am);
  r.graph = graph;
  return r;
}

DecoderVerify build_decoder_verify(ggml_context* ctx, const Decoder& d, int t, int n_kv, DecoderLog log,
                                   blocks::Keeper logits_keeper) {
  DecoderVerify r;
  r.t = t;
  r.n_kv = n_kv;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "verify.input_ids");
  if (d.audio_per_token) r.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.width, t), "verify.audio");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "verify.positions");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, t), "verify.kv_idx");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, t), "verify.mask");
  if (!all({r.input_ids, r.positions, r.kv_idx, r.mask}) || (d.audio_per_token && r.audio == nullptr))
    return DecoderVerify{};
  ggml_cgraph* graph = new_graph(ctx, 8192, log);
  if (graph == nullptr) return DecoderVerify{};
  PassInputs in;
  in.ids = r.input_ids;
  in.audio = r.audio;
  in.positions = r.positions;
  in.mask = r.mask;
  in.rows = r.kv_idx;
  in.t = t;
  in.n_kv = n_kv;
  ggml_tensor* logits = nullptr;
  ggml_tensor* am = decode(ctx, graph, d, Pass::verify, in, log, &logits);
  if (am == nullptr) return DecoderVerify{};
  r.logits = named(logits, "verify.logits");
  r.argmax = named(am, "verify.argmax");
  ggml_set_output(am);
  if (logits_keeper != nullptr) logits_keeper(logits);
  ggml_build_forward_expand(graph, am);
  r.graph = graph;
  return r;
}

DecoderBatchedStep build_decoder_batched_step(ggml_context* ctx, const Decoder& d, int n_kv, int n,
                                              DecoderLog log) {
  DecoderBatchedStep r;
  r.n_kv = n_kv;
  r.n = n;
  r.tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.input_ids");
  if (d.audio_per_token)
    r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.width, n), "step.audio_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.position");
  r.rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
  r.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), "step.mask");
  if (!all({r.tokens, r.positions, r.rows, r.mask}) || (d.audio_per_token && r.audio_in == nullptr))
    return DecoderBatchedStep{};
  ggml_cgraph* graph = new_graph(ctx, 8192, log);
  if (graph == nullptr) return DecoderBatchedStep{};
  PassInputs in;
  in.ids = r.tokens;
  in.audio = r.audio_in;
  in.positions = r.positions;
  in.mask = r.mask;
  in.rows = r.rows;
  in.n = n;
  in.n_kv = n_kv;
  ggml_tensor* logits = nullptr;
  ggml_tensor* am = decode(ctx, graph, d, Pass::batched_step, in, log, &logits);
  if (am == nullptr) return DecoderBatchedStep{};
  r.logits = named(logits, "step.logits");
  r.next = named(am, "step.argmax");
  ggml_set_output(am);
  ggml_build_forward_expand(graph, am);
  r.graph = graph;
  return r;
}

DecoderBatchedPrefill build_decoder_batched_prefill(ggml_context* ctx, const Decoder& d, int l, int n,
                                                    DecoderLog log) {
  DecoderBatchedPrefill r;
  const int64_t rows = int64_t{l} * n;
  r.l = l;
  r.n = n;
  r.input_ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, l, n), "prefill.input_ids");
  r.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.width, rows), "prefill.audio");
  if (!d.audio_per_token) r.keep = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, rows), "prefill.keep");
  // The rotary embedding takes one position per row, so 0 .. l - 1 comes once per sequence.
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), "prefill.positions");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, l, l), "prefill.mask");
  r.rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, l, n), "prefill.kv_idx");
  r.last_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), "prefill.last_idx");
  if (!all({r.input_ids, r.audio, r.positions, r.mask, r.rows, r.last_idx}) ||
      (!d.audio_per_token && r.keep == nullptr))
    return DecoderBatchedPrefill{};
  ggml_cgraph* graph = new_graph(ctx, 16384, log);
  if (graph == nullptr) return DecoderBatchedPrefill{};
  PassInputs in;
  in.ids = r.input_ids;
  in.keep = r.keep;
  in.audio = r.audio;
  in.positions = r.positions;
  in.mask = r.mask;
  in.rows = r.rows;
  in.last_idx = r.last_idx;
  in.t = l;
  in.n = n;
  ggml_tensor* logits = nullptr;
  ggml_tensor* am = decode(ctx, graph, d, Pass::batched_prefill, in, log, &logits);
  if (am == nullptr) return DecoderBatchedPrefill{};
  r.logits = named(logits, "prefill.logits");
  r.argmax = named(am, "prefill.argmax");
  ggml_set_output(am);
  ggml_build_forward_expand(graph, am);
  r.graph = graph;
  return r;
}

}  // namespace transcribe::family
