// The two strategies of the cross-attention decode loop, and its lockstep form over a batch.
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

// The lockstep loop's state: host copies of the step inputs and the growing window.
struct LockstepLoop {
  ggml_backend_sched_t sched;
  const LockstepStep& build;
  int sequences;
  int window;
  int cap;
  int steps = 0;
  LockstepIO io;
  std::vector<int32_t> tokens, positions, next;
  std::vector<int64_t> rows;
  std::vector<ggml_fp16_t> mask;

  void fill_mask(int w, int visible) {
    const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    mask.assign(static_cast<size_t>(w) * static_cast<size_t>(sequences), neg);
    for (int s = 0; s < sequences; ++s)
      for (int p = 0; p < visible && p < w; ++p)
        mask[static_cast<size_t>(s) * static_cast<size_t>(w) + p] = zero;
  }

  // The window doubled until it holds position p (at most the cap), its graph built anew.
  bool grow_window(int p) {
    if (p < window) return true;
    int w = window;
    while (w < cap && w <= p) w *= 2;
    w = std::min(w, cap);
    if (w == window) return true;
    fill_mask(w, p);
    window = w;
    return build(window, io);
  }

  int step(int p) {
    for (int s = 0; s < sequences; ++s) {
      positions[static_cast<size_t>(s)] = p;
      rows[static_cast<size_t>(s)] = p;
      mask[static_cast<size_t>(s) * static_cast<size_t>(window) + p] = ggml_fp32_to_fp16(0.0f);
    }
    if (io.tokens == nullptr || io.positions == nullptr || io.rows == nullptr || io.mask == nullptr ||
        io.next == nullptr || io.graph == nullptr)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    // Each input must hold exactly what is uploaded; a mis-shaped step graph is refused, not overrun.
    if (ggml_nbytes(io.tokens) != tokens.size() * sizeof(int32_t) ||
        ggml_nbytes(io.positions) != positions.size() * sizeof(int32_t) ||
        ggml_nbytes(io.rows) != rows.size() * sizeof(int64_t) ||
        ggml_nbytes(io.mask) != mask.size() * sizeof(ggml_fp16_t) ||
        ggml_nbytes(io.next) != next.size() * sizeof(int32_t)) {
      log_printf(LOG_ERROR, "batched decode: step graph inputs do not match %d sequences and window %d",
                 sequences, window);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(io.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (compute_graph(sched, io.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_get(io.next, next.data(), 0, next.size() * sizeof(int32_t));
    ++steps;
    return TRANSCRIBE_OK;
  }
};

constexpr const char* kLockstepOom =
    "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
    "or the batch size.";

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

void pad_cross_rows(const std::vector<CrossRows>& utterances, int d, int t_max, std::vector<float>& packed,
                    std::vector<ggml_fp16_t>& cross_mask) {
  const size_t n = utterances.size(), seq = static_cast<size_t>(d) * static_cast<size_t>(t_max);
  packed.assign(seq * n, 0.0f);
  cross_mask.assign(static_cast<size_t>(t_max) * n,
                    ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (size_t i = 0; i < n; ++i) {
    const CrossRows& u = utterances[i];
    if (u.rows != nullptr && u.rows->size() == static_cast<size_t>(d) * static_cast<size_t>(u.t_enc) &&
        u.t_enc <= t_max)
      std::copy(u.rows->begin(), u.rows->end(), packed.begin() + static_cast<std::ptrdiff_t>(i * seq));
    const int visible = std::min(u.rows != nullptr ? u.t_enc : 1, t_max);
    for (int t = 0; t < visible; ++t)
      cross_mask[i * static_cast<size_t>(t_max) + static_cast<size_t>(t)] = ggml_fp32_to_fp16(0.0f);
  }
}

int compute_cross_rows(ggml_backend_sched_t sched, ggml_cgraph* graph, ggml_tensor* input,
                       const std::vector<CrossRows>& utterances, int d, int t_max,
                       std::vector<ggml_fp16_t>& cross_mask) {
  std::vector<float> packed;
  pad_cross_rows(utterances, d, t_max, packed, cross_mask);
  ggml_backend_tensor_set(input, packed.data(), 0, packed.size() * sizeof(float));
  return compute_graph(sched, graph, [](int) {}) == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

int decode_lockstep(transcribe_session& s, const Lockstep& d, std::vector<std::vector<int32_t>>& out_tokens,
                    std::vector<bool>& truncated, int* steps) {
  const int n = d.sequences;
  if (d.prompt == nullptr || d.prompt_len < 1 || n < 1 || d.window < 1 || d.cap < d.window)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Every prompt position needs a mask entry inside the cap.
  if (d.prompt_len >= d.cap) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  LockstepLoop loop{d.sched, d.step, n, d.window, d.cap};
  if (!d.step(loop.window, loop.io)) return TRANSCRIBE_ERR_GGUF_LOAD;
  loop.fill_mask(loop.window, 0);
  loop.tokens.assign(static_cast<size_t>(n), 0);
  loop.positions.assign(static_cast<size_t>(n), 0);
  loop.next.assign(static_cast<size_t>(n), 0);
  loop.rows.assign(static_cast<size_t>(n), 0);

  const auto active = [&](int k) {
    return k < static_cast<int>(d.active.size()) && d.active[static_cast<size_t>(k)];
  };
  std::vector<bool> done(static_cast<size_t>(n), false);
  std::vector<int32_t> last(static_cast<size_t>(n), 0);
  out_tokens.assign(static_cast<size_t>(n), {});
  for (int k = 0; k < n; ++k) done[static_cast<size_t>(k)] = !active(k);
  const auto take_next = [&] {
    for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
      if (done[k]) continue;
      last[k] = loop.next[k];
      if (last[k] == d.eos)
        done[k] = true;
      else
        out_tokens[k].push_back(last[k]);
    }
  };
  // The window grown when position p reaches it; false (logged) when its graph cannot be placed.
  const auto grow = [&](int p) {
    if (loop.grow_window(p)) return true;
    log_printf(LOG_ERROR, "%s", kLockstepOom);
    return false;
  };

  for (int p = 0; p < d.prompt_len; ++p) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (!grow(p)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::fill(loop.tokens.begin(), loop.tokens.end(), d.prompt[p]);
    if (const int rc = loop.step(p); rc != TRANSCRIBE_OK) return rc;
  }
  take_next();

  if (d.max_new >= 2) {
    const int last_position = d.prompt_len + d.max_new - 2;
    for (int p = d.prompt_len; p <= last_position; ++p) {
      if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
      if (std::all_of(done.begin(), done.end(), [](bool x) { return x; })) break;
      if (p >= d.cap) break;
      if (!grow(p)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
      for (size_t k = 0; k < static_cast<size_t>(n); ++k) loop.tokens[k] = done[k] ? d.eos : last[k];
      if (const int rc = loop.step(p); rc != TRANSCRIBE_OK) return rc;
      take_next();
    }
  }
  if (steps != nullptr) *steps = loop.steps;
  truncated.assign(static_cast<size_t>(n), false);
  for (int k = 0; k < n; ++k) truncated[static_cast<size_t>(k)] = active(k) && !done[static_cast<size_t>(k)];
  return TRANSCRIBE_OK;
}

void lockstep_results(transcribe_session& s, const blocks::Tokenizer& tok, const std::vector<bool>& valid,
                      const std::vector<std::vector<int32_t>>& tokens, const std::vector<bool>& truncated,
                      int64_t encode_us, int64_t decode_us, int cap, const char* who) {
  const size_t n = valid.size();
  int n_cut = 0, n_valid = 0;
  for (size_t i = 0; i < n; ++i) {
    n_valid += valid[i] ? 1 : 0;
    n_cut += valid[i] && truncated[i] ? 1 : 0;
  }
  if (n_cut > 0) {
    s.truncated = true;
    log_printf(
        LOG_WARN,
        "%s: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) before "
        "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
        "See transcribe_capabilities.max_audio_ms.",
        who, n_cut, static_cast<int>(n), cap);
  }
  const int64_t per = std::max(n_valid, 1);
  for (size_t i = 0; i < n; ++i) {
    BatchResult r;
    if (!valid[i]) {
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    r.raw_text = tok.decode(tokens[i].data(), static_cast<int>(tokens[i].size()));
    r.text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
    SegmentResult seg;
    seg.text = r.text;
    r.segments.push_back(std::move(seg));
    r.has_result = true;
    r.status = truncated[i] ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
    r.encode_us = encode_us / per;
    r.decode_us = decode_us / per;
    s.batch_results.push_back(std::move(r));
  }
}

}  // namespace transcribe::family
