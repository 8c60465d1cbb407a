// The two strategies of the cross-attention decode loop.
#include "family/crossattn_decode.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "family/run.h"
#include "transcribe.h"

namespace transcribe::family {

namespace {

namespace ed = blocks::encdec;

constexpr size_t kMiB = 1024u * 1024u;

// The shared pre-norm decoder's graphs over its own cache.
StepGraphs shared_block_graphs(const CrossAttentionDecode& d) {
  StepGraphs g;
  g.n_ctx = d.kv->n_ctx;
  g.one_token = [&d](ggml_context* ctx, int n_past) {
    ed::DecoderGraph b =
        ed::build_decoder_graph_kv(ctx, *d.weights, d.options, *d.kv, 1, n_past, d.t_enc, true);
    return DecoderStep{.input_id = b.token_ids, .position = b.pos_ids, .argmax = b.argmax, .graph = b.graph};
  };
  g.fixed_window = [&d](ggml_context* ctx, int rows) {
    ed::StepGraph b = ed::build_step_graph(ctx, *d.weights, d.options, *d.kv, rows, d.t_enc);
    return DecoderStep{.input_id = b.token_id,
                       .position = b.pos_id,
                       .kv_idx = b.kv_idx,
                       .mask = b.mask,
                       .argmax = b.argmax,
                       .graph = b.graph};
  };
  g.advance = [&d](int n_rows) {
    d.kv->n_past = n_rows;
    if (d.count_written) d.kv->n_written = n_rows;
  };
  return g;
}

// Reads the step's argmax into last; true when the decode goes on (not the end token, budget left).
bool take_step(const CrossAttentionDecode& d, const StepGraphs& sg, const ggml_tensor* argmax, int step,
               int n_past, std::vector<int32_t>& tokens, int32_t& last) {
  sg.advance(n_past + 1);
  if (d.after_step) d.after_step(n_past);
  int32_t id = -1;
  ggml_backend_tensor_get(argmax, &id, 0, sizeof id);
  last = id;
  if (id == d.eos) return false;
  tokens.push_back(id);
  return step < d.max_new;
}

// A fresh compute context, the step graph `build` makes in it, and that graph placed on the
// scheduler: TRANSCRIBE_OK, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_GGUF_LOAD, logged.
template <class Build>
int place_step(const CrossAttentionDecode& d, size_t bytes, const char* what, int n_past, DecoderStep& g,
               Build&& build) {
  ggml_context* ctx = d.context(bytes);
  if (ctx == nullptr) {
    log_printf(LOG_ERROR, "%s: %s compute context allocation failed — out of memory.", d.who, what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  g = build(ctx);
  if (g.graph == nullptr || g.argmax == nullptr) {
    log_printf(LOG_ERROR, "%s: %s graph could not be built (n_past=%d)", d.who, what, n_past);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!alloc_graph(d.sched, g.graph, [&] {
        log_printf(LOG_ERROR, "%s: %s graph allocation failed — out of memory.", d.who, what);
      }))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  return TRANSCRIBE_OK;
}

int decode_serial(transcribe_session& s, const CrossAttentionDecode& d, const StepGraphs& sg,
                  std::vector<int32_t>& tokens, int32_t& last) {
  const int n_ctx = sg.n_ctx;
  // The largest step reserves the scheduler's buffers once, so no step reallocates them.
  if (ggml_context* ctx = d.context(4 * kMiB)) {
    DecoderStep g = sg.one_token(ctx, n_ctx - 1);
    if (g.graph != nullptr) ggml_backend_sched_reserve(d.sched, g.graph);
  }
  if (d.max_new < 2 || last == d.eos) return TRANSCRIBE_OK;
  for (int i = 2;; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const int n_past = d.n_prompt + i - 2;
    if (n_past >= n_ctx) {
      d.on_full(n_past, n_ctx);
      return TRANSCRIBE_OK;
    }
    DecoderStep g;
    const int rc = place_step(d, 4 * kMiB, "decoder-step", n_past, g,
                              [&](ggml_context* ctx) { return sg.one_token(ctx, n_past); });
    if (rc != TRANSCRIBE_OK) return rc;
    const int32_t pos = n_past;
    ggml_backend_tensor_set(g.input_id, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    if (compute_graph(d.sched, g.graph, [&](int status) {
          log_printf(LOG_ERROR, "%s: decoder step compute failed (%d, n_past=%d)", d.who, status, n_past);
        }) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!take_step(d, sg, g.argmax, i, n_past, tokens, last)) return TRANSCRIBE_OK;
  }
}

int window_rows(const CrossAttentionDecode& d, const StepGraphs& sg) {
  if (sg.window > 0) return std::min(sg.window, sg.n_ctx);
  const int64_t want = static_cast<int64_t>(d.n_prompt) + d.max_new;
  int64_t W = 1024;
  while (W < want && W < sg.n_ctx) W *= 2;
  return static_cast<int>(std::min<int64_t>(W, sg.n_ctx));
}

int decode_window(transcribe_session& s, const CrossAttentionDecode& d, const StepGraphs& sg,
                  std::vector<int32_t>& tokens, int32_t& last) {
  const int W = window_rows(d, sg);
  DecoderStep g;
  const int rc = place_step(d, 8 * kMiB, "fixed-window step", d.n_prompt, g,
                            [&](ggml_context* ctx) { return sg.fixed_window(ctx, W); });
  if (rc != TRANSCRIBE_OK) return rc;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(W),
                                ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int i = 0; i < d.n_prompt && i < W; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  if (d.max_new < 2 || last == d.eos) return TRANSCRIBE_OK;
  int n_past = d.n_prompt;
  for (int i = 2;; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (n_past >= std::max(W, d.n_prompt)) {
      d.on_full(n_past, W);
      return TRANSCRIBE_OK;
    }
    const int32_t pos = n_past;
    const int64_t row = n_past;
    ggml_backend_tensor_set(g.input_id, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (compute_graph(d.sched, g.graph, [&](int status) {
          log_printf(LOG_ERROR, "%s: step compute failed (%d, n_past=%d)", d.who, status, n_past);
        }) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!take_step(d, sg, g.argmax, i, n_past, tokens, last)) return TRANSCRIBE_OK;
    ++n_past;
  }
}

}  // namespace

int32_t argmax_last_row(const ggml_tensor* t) {
  const int64_t V = t->ne[0], rows = t->ne[1];
  std::vector<float> row(static_cast<size_t>(V));
  ggml_backend_tensor_get(t, row.data(), static_cast<size_t>(rows - 1) * t->nb[1],
                          static_cast<size_t>(V) * sizeof(float));
  int32_t best = 0;
  for (int64_t i = 1; i < V; ++i)
    if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  return best;
}

int decode_steps(transcribe_session& s, const CrossAttentionDecode& d, std::vector<int32_t>& tokens,
                 int32_t& last) {
  const StepGraphs sg = d.own.one_token ? d.own : shared_block_graphs(d);
  if (!d.serial && !sg.fixed_window) {
    log_printf(LOG_ERROR, "%s: no fixed-window step graph for this backend", d.who);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return d.serial ? decode_serial(s, d, sg, tokens, last) : decode_window(s, d, sg, tokens, last);
}

}  // namespace transcribe::family
