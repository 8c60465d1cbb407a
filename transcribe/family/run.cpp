// The run skeleton's steps, shared by the families' runs (see run.h).
#include "family/run.h"

#include <algorithm>
#include <cmath>

#include "blocks/causal_lm.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

namespace transcribe::family {

int check_run(transcribe_session* session, const float* samples, int n_samples, bool has_backends) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!has_backends) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return abort_requested(*session) ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK;
}

bool abort_requested(transcribe_session& s) {
  if (!s.should_abort()) return false;
  s.aborted = true;
  return true;
}

bool open_scheduler(ggml_backend_sched_t& sched, const std::vector<ggml_backend_t>& backends, int n_threads,
                    const char* failed, size_t graph_nodes) {
  if (sched != nullptr) return true;
  std::vector<ggml_backend_t> list = backends;
  sched =
      ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), graph_nodes, false, true);
  if (sched == nullptr) {
    log_printf(LOG_ERROR, "%s", failed);
    return false;
  }
  set_backend_threads(sched, n_threads);
  return true;
}

void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

void dump_prompt_stages(const ggml_tensor* token_emb, const ggml_tensor* with_audio,
                        const ggml_tensor* block0, const ggml_tensor* block_mid,
                        const ggml_tensor* block_last, const ggml_tensor* before_head,
                        const ggml_tensor* logits, const PromptStageNames& names) {
  dump_tensor("dec.token_emb", token_emb, "dec.token_emb");
  dump_tensor(names.with_audio, with_audio, "dec.audio_injected");
  dump_tensor("dec.block.0.out", block0, "dec.block.0");
  if (block_mid != nullptr) dump_tensor(ggml_get_name(block_mid), block_mid, "dec.block.mid");
  if (block_last != nullptr) dump_tensor(ggml_get_name(block_last), block_last, "dec.block.last");
  dump_tensor("dec.out_before_head", before_head, "dec.out_before_head");
  dump_tensor(names.logits, logits, names.logits_stage);
}

bool serial_kind(int32_t kind) {
  return kind == KIND_UNKNOWN || kind == KIND_CPU || kind == KIND_ACCEL;
}

int mel_features(const blocks::MelFrontend& fe, const float* samples, int64_t n, std::vector<float>& mel,
                 int32_t& n_mels, int32_t& n_frames, const MelStep& how) {
  n_mels = n_frames = 0;
  const int rc = fe.compute(samples, n, mel, n_mels, n_frames, how.n_threads, how.layout);
  if (rc != 0 && how.who != nullptr)
    log_printf(LOG_ERROR, "%s: MelFrontend::compute failed (%s)", how.who, transcribe_status_string(rc));
  return rc;
}

int log_mel(const blocks::MelFrontend& fe, const float* samples, int64_t n, transcribe_session& s,
            std::vector<float>& mel, int32_t& n_mels, int32_t& n_frames, const char* who) {
  const int64_t t0 = ggml_time_us();
  const int rc = mel_features(fe, samples, n, mel, n_mels, n_frames, {.who = who, .n_threads = s.n_threads});
  if (rc != 0) return rc;
  s.mel_us = ggml_time_us() - t0;
  if (dump_enabled()) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
  }
  return TRANSCRIBE_OK;
}

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const std::string& out_of_memory) {
  ggml_backend_sched_reset(sched);
  if (ggml_backend_sched_alloc_graph(sched, graph)) return true;
  log_printf(LOG_ERROR, "%s", out_of_memory.c_str());
  return false;
}

int compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const std::string& failed) {
  const int status = ggml_backend_sched_graph_compute(sched, graph);
  if (status == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  if (status == GGML_STATUS_ABORTED) return TRANSCRIBE_ERR_ABORTED;  // asked for, not a failure
  log_printf(LOG_ERROR, "%s (%d)", failed.c_str(), status);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

void set_prefill_positions(ggml_tensor* positions, ggml_tensor* attn_mask, int T) {
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
  blocks::causal_lm::build_prefill_mask(mask.data(), T, T, 0);
  ggml_backend_tensor_set(attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

namespace {

int compute_step(transcribe_session& s, ggml_cgraph* graph, const GreedyDecode& d, int p) {
  if (d.failed) return compute_graph(s.sched, graph, [&](int status) { d.failed(p, status); });
  if (d.failure_status && !d.compute_failed.empty()) return compute_graph(s.sched, graph, d.compute_failed);
  const int status = ggml_backend_sched_graph_compute(s.sched, graph);
  if (status == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  if (status == GGML_STATUS_ABORTED) return TRANSCRIBE_ERR_ABORTED;
  if (!d.compute_failed.empty()) log_printf(LOG_ERROR, "%s", d.compute_failed.c_str());
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// The step's mask: with neither a window nor a ring, the prompt's rows open at the first step and
// one more row at each after it; otherwise the window's rows, laid again at each step.
void open_rows(const GreedyDecode& d, int p, std::vector<ggml_fp16_t>& mask) {
  const int T = d.first, K = d.n_kv;
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  if (d.window > 0 || d.ring > 0) {
    std::fill(mask.begin(), mask.end(), ggml_fp32_to_fp16(-INFINITY));
    for (int q = d.window > 0 ? std::max(p - d.window + 1, 0) : 0; q <= p; ++q) {
      const int r = d.ring > 0 ? q % d.ring : q;
      if (r < K) mask[static_cast<size_t>(r)] = zero;
    }
  } else if (p == T) {
    for (int j = 0; j <= T && j < K; ++j) mask[static_cast<size_t>(j)] = zero;
  } else if (p < K) {
    mask[static_cast<size_t>(p)] = zero;
  }
}

}  // namespace

int greedy_decode(transcribe_session& s, const DecoderStep& io, const GreedyDecode& d,
                  std::vector<int32_t>& tokens) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(d.n_kv), ggml_fp32_to_fp16(-INFINITY));
  const int stop = d.stop >= 0 ? d.stop : std::max(d.n_kv, d.first);
  for (int p = d.first; tokens.back() != d.eos && static_cast<int>(tokens.size()) < d.max_tokens && p < stop;
       ++p) {
    if (d.abort == AbortCheck::before_step && abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t a = ggml_time_us();
    const int32_t tok = tokens.back(), pos = p;
    const int64_t row = d.ring > 0 ? p % d.ring : p;
    ggml_backend_tensor_set(io.input_id, &tok, 0, sizeof tok);
    if (d.set_inputs) d.set_inputs(p);
    ggml_backend_tensor_set(io.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(io.kv_idx, &row, 0, sizeof row);
    open_rows(d, p, mask);
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int64_t b = ggml_time_us();
    const int rc = compute_step(s, io.graph, d, p);
    if (rc != TRANSCRIBE_OK) return rc;
    if (d.after_step) d.after_step(p);
    const int64_t c = ggml_time_us();
    int32_t next = -1;
    ggml_backend_tensor_get(io.argmax, &next, 0, sizeof next);
    if (d.times != nullptr) {
      d.times->set_us += b - a;
      d.times->compute_us += c - b;
      d.times->get_us += ggml_time_us() - c;
      d.times->each_compute_us.push_back(c - b);
    }
    if (d.on_token) d.on_token(p, next);
    if (next == d.eos && !d.append_end) break;
    tokens.push_back(next);
    if (d.abort == AbortCheck::after_step && abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  }
  return TRANSCRIBE_OK;
}

void end_of_decode(transcribe_session& s, std::vector<int32_t>& tokens, int32_t eos, const char* who,
                   bool explain) {
  if (!tokens.empty() && tokens.back() == eos) {
    tokens.pop_back();
    return;
  }
  s.truncated = true;
  log_printf(LOG_WARN, "%s: output truncated at %d tokens%s", who, static_cast<int>(tokens.size()),
             explain
                 ? " \xE2\x80\x94 decode reached the generation budget before end-of-stream; the transcript "
                   "may be incomplete."
                 : "");
}

void set_batched_prefill_inputs(const DecoderBatchedPrefill& io, const std::vector<BatchedSequence>& seqs) {
  const int L = io.l;
  const size_t N = seqs.size(), Tm = static_cast<size_t>(L), D = static_cast<size_t>(io.audio->ne[0]);
  std::vector<int32_t> ids(Tm * N, 0), pos(Tm * N), last(N, 0);
  std::vector<float> audio(D * Tm * N, 0.0f), keep(Tm * N, 1.0f);
  std::vector<int64_t> rows(Tm * N);
  for (size_t u = 0; u < N; ++u) {
    for (size_t t = 0; t < Tm; ++t) {
      pos[u * Tm + t] = static_cast<int32_t>(t);
      rows[u * Tm + t] = static_cast<int64_t>(t);
    }
    const BatchedSequence& q = seqs[u];
    if (q.ids == nullptr) continue;
    std::copy(q.ids->begin(), q.ids->end(), ids.begin() + static_cast<std::ptrdiff_t>(u * Tm));
    for (size_t k = 0; k < static_cast<size_t>(q.n_audio); ++k) {
      const size_t r = u * Tm + static_cast<size_t>(q.audio_at) + k;
      keep[r] = 0.0f;
      std::copy(q.audio + k * D, q.audio + (k + 1) * D, audio.begin() + static_cast<std::ptrdiff_t>(r * D));
    }
    last[u] = static_cast<int32_t>(q.ids->size()) - 1;
  }
  std::vector<ggml_fp16_t> mask(Tm * Tm);
  blocks::causal_lm::build_prefill_mask(mask.data(), L, L, 0);
  ggml_backend_tensor_set(io.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(io.audio, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(io.keep, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(io.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(io.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(io.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

blocks::causal_lm::GenerateState start_batched_decode(const std::vector<int32_t>& first, size_t count,
                                                      const std::function<int(size_t k)>& prompt_len,
                                                      std::vector<std::vector<int32_t>>& outputs) {
  blocks::causal_lm::GenerateState state;
  state.active.assign(count, 0);
  state.last_token.assign(count, 0);
  state.position.assign(count, 0);
  outputs.assign(count, {});
  for (size_t k = 0; k < count; ++k) {
    const int len = prompt_len(k);
    if (len < 0) continue;
    state.active[k] = 1;
    state.last_token[k] = first[k];
    state.position[k] = len;
    outputs[k].push_back(first[k]);
  }
  return state;
}

BatchResult batch_text_result(transcribe_session& s, std::string raw, std::string text, int64_t t1_ms,
                              bool truncated) {
  BatchResult r;
  r.raw_text = std::move(raw);
  r.text = std::move(text);
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.has_result = true;
  SegmentResult seg;
  seg.text = r.text;
  seg.t1_ms = t1_ms;
  r.segments.push_back(std::move(seg));
  r.status = TRANSCRIBE_OK;
  if (truncated) {
    r.status = TRANSCRIBE_ERR_TRUNCATED;
    s.truncated = true;
  }
  return r;
}

int single_segment_result(transcribe_session& s, int64_t t1_ms) {
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.has_result = true;
  SegmentResult seg;
  seg.text = s.text;
  seg.t0_ms = 0;
  seg.t1_ms = t1_ms;
  s.segments.push_back(std::move(seg));
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

int run_serially(transcribe_session& s, const float* const* samples, const int* counts, int n,
                 const transcribe_run_params& params, const SerialBatch& how) {
  for (int i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (how.before) how.before();
    int st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const bool ran = samples[i] != nullptr && counts[i] >= 1;
    if (ran) st = how.run(&s, samples[i], counts[i], params);
    if (how.after) how.after(st);
    if (how.stop_when_aborted && !how.keep_aborted && st == TRANSCRIBE_ERR_ABORTED) return st;
    if (st == TRANSCRIBE_OK || (how.keep_truncated && st == TRANSCRIBE_ERR_TRUNCATED) ||
        (ran && how.snapshot_failures)) {
      s.batch_results.push_back(snapshot_result(s, st));
    } else {
      BatchResult r;
      r.status = st;
      s.batch_results.push_back(std::move(r));
    }
    if (how.stop_when_aborted && st == TRANSCRIBE_ERR_ABORTED) return st;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::family
