// One moss run: the recording in fixed-length chunks through the front end and the encoder, one
// adaptor pass over the frames that belong to real samples, a prompt in which every audio embedding
// has its own position (with spoken time markers), one prefill (in chunks when the prompt is long),
// a greedy decode through one prebuilt step graph, and the transcript read into speaker turns.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>

#include "blocks/audio_lm.h"
#include "blocks/audio_lm_run.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "family/kv_cache.h"
#include "family/run.h"
#include "moss.h"

namespace transcribe::moss {

namespace {

constexpr size_t kGraphCtxMiB = 16;
constexpr size_t kStepCtxMiB = 8;
constexpr int kDumpStep = 8;

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

// The smallest power of two that is at least n and at least 1024.
int64_t window_for(int64_t n) {
  int64_t w = 1024;
  while (w < n) w *= 2;
  return w;
}

// Clears the scheduler's evaluation callback on every way out of a profiled run, so that a later
// run on the same scheduler never calls into a profile that is gone.
struct ProfileGuard {
  ggml_backend_sched* sched = nullptr;
  ~ProfileGuard() {
    if (sched != nullptr) ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
  }
};

void upload(ggml_tensor* t, const void* data, size_t bytes) {
  ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

int new_compute_ctx(transcribe_session& s, size_t mib) {
  return blocks::audio_lm::fresh_compute_ctx(s.compute_ctx, mib) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

int ensure_scheduler(MossSession& s, const MossModel& m) {
  return blocks::audio_lm::ensure_sched(s.sched, m.backends.backends) ? TRANSCRIBE_OK
                                                                      : TRANSCRIBE_ERR_GGUF_LOAD;
}

int chunk_samples(const Hparams& hp) {
  if (hp.fe.n_samples > 0) return hp.fe.n_samples;
  const int64_t c = int64_t{30} * hp.fe.sample_rate;
  return static_cast<int>(std::clamp<int64_t>(c, 0, INT32_MAX));
}

int tokens_for_samples(int64_t n, const Hparams& hp) {
  const int64_t div = int64_t{2} * hp.fe.hop_length * hp.audio_merge_size;
  if (n <= 0 || div <= 0) return 0;
  return static_cast<int>((n + div - 1) / div);
}

int encode_audio(MossSession& s, const MossModel& m, const float* samples, int n_samples, bool dump,
                 std::vector<float>& audio_embd, int& t_enc, int64_t& mel_us, int64_t& encoder_us) {
  const Hparams& hp = m.hparams;
  const int64_t C = chunk_samples(hp);
  if (int rc = ensure_scheduler(s, m); rc != TRANSCRIBE_OK) return rc;
  const bool dumping = dump && dump_enabled();
  const size_t D = static_cast<size_t>(hp.enc_d_model);
  std::vector<float> merged, chunk, out;
  int64_t t_trim_total = 0;
  for (int64_t start = 0; start < n_samples && C > 0; start += C) {
    const bool first = start == 0;
    const int64_t real_len = std::min<int64_t>(n_samples - start, C);
    const int tokens = tokens_for_samples(real_len, hp);
    if (tokens < 1) {
      log_printf(LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)",
                 static_cast<int>(real_len));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // A short last chunk is padded with silence; only the frames of its real samples are kept.
    chunk.assign(static_cast<size_t>(C), 0.0f);
    std::memcpy(chunk.data(), samples + start, static_cast<size_t>(real_len) * sizeof(float));
    const int64_t t_mel = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int rc = family::mel_features(*m.frontend, chunk.data(), C, s.mel, n_mels, n_frames,
                                        {.who = "moss encode", .n_threads = s.n_threads});
    if (rc != 0) return rc;
    mel_us += ggml_time_us() - t_mel;
    if (first && dumping) {
      const int64_t shape[2] = {n_mels, n_frames};
      dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                    "frontend.mel.norm");
    }

    if (new_compute_ctx(s, kGraphCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    EncoderGraph eg = build_encoder(s.compute_ctx, m.weights, hp, n_frames, s.encoder_use_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!family::alloc_graph(s.sched, eg.graph, [] {})) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    if (s.mel.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) return TRANSCRIBE_ERR_GGUF_LOAD;
    upload(eg.mel_in, s.mel.data(), s.mel.size() * sizeof(float));
    set_backend_threads(s.sched, s.n_threads);
    const int64_t t_enc0 = ggml_time_us();
    if (family::compute_graph(s.sched, eg.graph, [](int) {
          log_printf(LOG_ERROR, "moss encode: encoder graph compute failed");
        }) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    encoder_us += ggml_time_us() - t_enc0;
    if (first && dumping) {
      dump_tensor("enc.pos_add.out", eg.pos_add, "enc.pos_add");
      dump_tensor("enc.block.0.out", eg.block0, "enc.block.0");
      if (eg.block_last != nullptr)
        dump_tensor(ggml_get_name(eg.block_last), eg.block_last, "enc.block.last");
      dump_tensor("enc.ln_post.out", eg.ln_post, "enc.ln_post");
    }
    const int t_whisper = static_cast<int>(eg.out->ne[1]);
    const int keep_cols = tokens * hp.audio_merge_size;
    if (keep_cols > t_whisper) {
      log_printf(LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep_cols, t_whisper);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out.resize(D * static_cast<size_t>(t_whisper));
    ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
    merged.insert(merged.end(), out.begin(),
                  out.begin() + static_cast<std::ptrdiff_t>(D * static_cast<size_t>(keep_cols)));
    t_trim_total += keep_cols;
  }
  if (n_samples <= 0 || t_trim_total < 1 || t_trim_total % hp.audio_merge_size != 0 ||
      t_trim_total > INT32_MAX) {
    log_printf(LOG_ERROR, "moss encode: bad T_trim_total=%d",
               static_cast<int>(std::min<int64_t>(t_trim_total, INT32_MAX)));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  if (new_compute_ctx(s, kGraphCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  AdaptorGraph ag = build_adaptor(s.compute_ctx, m.weights, hp, static_cast<int>(t_trim_total));
  if (ag.graph == nullptr || ag.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, ag.graph, [] {})) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  upload(ag.merge_in, merged.data(), merged.size() * sizeof(float));
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_ad = ggml_time_us();
  if (family::compute_graph(s.sched, ag.graph, [](int) {
        log_printf(LOG_ERROR, "moss encode: adaptor graph compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  encoder_us += ggml_time_us() - t_ad;
  if (dumping) {
    dump_tensor("enc.merge.out", ag.merged, "enc.merge");
    dump_tensor("enc.adaptor.out", ag.adaptor_out, "enc.adaptor");
  }
  t_enc = static_cast<int>(t_trim_total / hp.audio_merge_size);
  audio_embd.resize(static_cast<size_t>(t_enc) * static_cast<size_t>(hp.hidden_size));
  ggml_backend_tensor_get(ag.out, audio_embd.data(), 0, audio_embd.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

void append_audio_tokens(const Hparams& hp, int n, std::vector<int32_t>& ids,
                         std::vector<int32_t>& positions) {
  for (int i = 0; i < n; ++i) {
    positions.push_back(static_cast<int32_t>(ids.size()));
    ids.push_back(hp.audio_token_id);
  }
}

void build_audio_section(const Hparams& hp, int t_enc, std::vector<int32_t>& ids,
                         std::vector<int32_t>& positions) {
  ids.clear();
  positions.clear();
  if (t_enc < 1) return;
  const int64_t T = t_enc, E = hp.time_marker_every_seconds;
  const float r = hp.audio_tokens_per_second;
  // Tokens per marker interval, truncated as the model's trainer did; a value that does not fit an
  // int means no interval is ever complete, the same as no markers.
  const float p_f = E > 0 ? r * static_cast<float>(E) : 0.0f;
  if (!hp.enable_time_marker || E <= 0 || !(p_f >= 1.0f) || p_f >= 2147483648.0f) {
    append_audio_tokens(hp, t_enc, ids, positions);
    return;
  }
  const int64_t P = static_cast<int64_t>(p_f);
  const float d_f = static_cast<float>(T) / r;
  const int64_t D = d_f >= 9.2e18f ? INT64_MAX : static_cast<int64_t>(d_f);
  if (E > D) {
    append_audio_tokens(hp, t_enc, ids, positions);
    return;
  }
  int64_t emitted = 0;
  char digits[24];
  for (int64_t t = E; t <= D && emitted < T; t += E) {
    const int64_t target = std::min(T, (t / E) * P);
    if (target > emitted) {
      append_audio_tokens(hp, static_cast<int>(target - emitted), ids, positions);
      emitted = target;
    }
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(t));
    for (const char* c = digits; *c != '\0'; ++c)
      ids.push_back(hp.digit_tokens[static_cast<size_t>(*c - '0')]);
  }
  if (T > emitted) append_audio_tokens(hp, static_cast<int>(T - emitted), ids, positions);
}

void build_prompt(const Hparams& hp, int t_enc, std::vector<int32_t>& ids,
                  std::vector<int32_t>& audio_positions) {
  std::vector<int32_t> section, positions;
  build_audio_section(hp, t_enc, section, positions);
  ids = hp.prompt_prefix_tokens;
  ids.insert(ids.end(), section.begin(), section.end());
  ids.insert(ids.end(), hp.prompt_suffix_tokens.begin(), hp.prompt_suffix_tokens.end());
  const auto prefix = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
  audio_positions.clear();
  for (int32_t p : positions) audio_positions.push_back(p + prefix);
}

void splice_audio(int hidden_size, int t_prompt, const std::vector<float>& audio_embd,
                  const std::vector<int32_t>& audio_positions, std::vector<float>& audio_dense,
                  std::vector<float>& keep_mask) {
  const size_t H = static_cast<size_t>(std::max(hidden_size, 0)),
               T = static_cast<size_t>(std::max(t_prompt, 0));
  audio_dense.assign(H * T, 0.0f);
  keep_mask.assign(T, 1.0f);
  for (size_t k = 0; k < audio_positions.size(); ++k) {
    const int32_t p = audio_positions[k];
    if (p < 0 || static_cast<size_t>(p) >= T || (k + 1) * H > audio_embd.size()) continue;
    std::memcpy(audio_dense.data() + static_cast<size_t>(p) * H, audio_embd.data() + k * H,
                H * sizeof(float));
    keep_mask[static_cast<size_t>(p)] = 0.0f;
  }
}

int context_limit(const MossSession& s, const Hparams& hp) {
  return s.n_ctx > 0 ? std::min(s.n_ctx, hp.max_position_embeddings) : hp.max_position_embeddings;
}

int generation_budget(int t_enc) {
  return t_enc > 64 ? 2 * t_enc + 128 : kGenerationReserve;
}

int prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& ids,
                    const std::vector<float>& audio_dense, const std::vector<float>& keep_mask, int chunk,
                    std::vector<float>& logits) {
  const Hparams& hp = m.hparams;
  const int T = static_cast<int>(ids.size());
  const int L = std::max(chunk, 1);
  if (int rc = ensure_scheduler(s, m); rc != TRANSCRIBE_OK) return rc;
  const size_t H = static_cast<size_t>(hp.hidden_size);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(std::min(T, L)));
  std::vector<int32_t> positions(static_cast<size_t>(L));
  std::vector<int64_t> rows(static_cast<size_t>(L));
  const int chunks = (T + L - 1) / L;
  log_printf(LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, chunks, L);
  for (int i = 0; i < chunks; ++i) {
    const int n_past = i * L, t_chunk = std::min(L, T - n_past), max_n_kv = n_past + t_chunk;
    const bool last = i + 1 == chunks;
    if (new_compute_ctx(s, kGraphCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    ChunkGraph g =
        build_prefill_chunk(s.compute_ctx, m.weights, hp, s.kv, t_chunk, max_n_kv, s.decoder_use_flash, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!family::alloc_graph(s.sched, g.graph, [&]() {
          log_printf(LOG_ERROR, "moss prefill: chunk %d/%d graph alloc failed", i + 1, chunks);
        }))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const size_t first = static_cast<size_t>(n_past), n = static_cast<size_t>(t_chunk);
    upload(g.input_ids, ids.data() + first, n * sizeof(int32_t));
    upload(g.audio_dense, audio_dense.data() + first * H, n * H * sizeof(float));
    upload(g.keep_mask, keep_mask.data() + first, n * sizeof(float));
    for (size_t j = 0; j < n; ++j) {
      positions[j] = static_cast<int32_t>(first + j);
      rows[j] = static_cast<int64_t>(first + j);
    }
    upload(g.positions, positions.data(), n * sizeof(int32_t));
    upload(g.kv_idx, rows.data(), n * sizeof(int64_t));
    blocks::causal_lm::build_prefill_mask(mask.data(), max_n_kv, t_chunk, n_past);
    upload(g.attn_mask, mask.data(), static_cast<size_t>(max_n_kv) * n * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    if (family::compute_graph(s.sched, g.graph, [&](int) {
          log_printf(LOG_ERROR, "moss prefill: chunk %d/%d compute failed", i + 1, chunks);
        }) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    s.kv.n_past = s.kv.n_kv_used = max_n_kv;
    if (last) {
      if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

bool op_profile_callback(ggml_tensor* node, bool ask, void* profile) {
  auto* p = static_cast<OpProfile*>(profile);
  if (p == nullptr || node == nullptr) return true;
  if (ask) {
    p->node_start_us = ggml_time_us();
    return true;
  }
  const int op = static_cast<int>(node->op);
  if (op >= 0 && op <= 100) {
    p->time_us[op] += ggml_time_us() - p->node_start_us;
    p->count[op] += 1;
  }
  return true;
}

void print_op_profile(const char* stage, const OpProfile& p) {
  int64_t total = 0;
  for (int64_t t : p.time_us) total += t;
  log_printf(LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", stage, ms(total));
  int order[101];
  std::iota(order, order + 101, 0);
  std::stable_sort(order, order + 101, [&](int a, int b) { return p.time_us[a] > p.time_us[b]; });
  for (int op : order) {
    if (p.time_us[op] <= 0) continue;
    const double share =
        total > 0 ? 100.0 * static_cast<double>(p.time_us[op]) / static_cast<double>(total) : 0.0;
    log_printf(LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
               ggml_op_name(static_cast<ggml_op>(op)), ms(p.time_us[op]), share,
               static_cast<long long>(p.count[op]));
  }
}

namespace {

// What one run carries from step to step.
struct RunState {
  MossSession& s;
  const MossModel& m;
  const Hparams& hp;
  bool dumping = false;
  int t_enc = 0;  // encoder rows, one audio placeholder each
  std::vector<int32_t> ids, audio_positions;
  int max_new = 0;  // the generation budget
  std::vector<int32_t> generated;
  family::StepTimes step;
  int64_t prefill_us = 0;
};

// The prompt around the audio placeholders, checked against the context, and a cache that holds it
// with the generation budget (the session's own when it is large enough, cleared).
int prompt_and_cache(RunState& r) {
  MossSession& s = r.s;
  const Hparams& hp = r.hp;
  build_prompt(hp, r.t_enc, r.ids, r.audio_positions);
  if (r.audio_positions.size() != static_cast<size_t>(r.t_enc)) {
    log_printf(LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", r.audio_positions.size(), r.t_enc);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int L = context_limit(s, hp);
  const int T_prompt = static_cast<int>(r.ids.size());
  if (static_cast<int64_t>(T_prompt) + kGenerationReserve > L) {
    log_printf(LOG_ERROR,
               "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.",
               T_prompt, kGenerationReserve, L);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  r.max_new = std::min(generation_budget(r.t_enc), L - T_prompt);
  const int capacity = blocks::causal_lm::kv_capacity(T_prompt + r.max_new, L);
  const family::KvShape shape{hp.n_kv_heads, hp.head_dim, hp.dec_n_layers, s.flash_attn == 1 ? 0 : 1};
  if (!family::reuse_or_alloc_kv(s.kv, r.m.backends.primary, capacity, shape)) {
    log_printf(LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", capacity);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// The whole prompt in one pass, the audio rows put in place of the placeholders.
int prefill_once(RunState& r, const std::vector<float>& audio_dense, const std::vector<float>& keep_mask,
                 std::vector<float>& logits) {
  MossSession& s = r.s;
  const Hparams& hp = r.hp;
  const int T_prompt = static_cast<int>(r.ids.size());
  if (new_compute_ctx(s, kGraphCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  PrefillGraph pg =
      build_prefill(s.compute_ctx, r.m.weights, hp, s.kv, T_prompt, s.decoder_use_flash, !r.dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, pg.graph, [] {})) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const size_t T = static_cast<size_t>(T_prompt);
  upload(pg.input_ids, r.ids.data(), T * sizeof(int32_t));
  upload(pg.audio_dense, audio_dense.data(), audio_dense.size() * sizeof(float));
  upload(pg.keep_mask, keep_mask.data(), T * sizeof(float));
  family::set_prefill_positions(pg.positions, pg.attn_mask, T_prompt);
  set_backend_threads(s.sched, s.n_threads);
  if (family::compute_graph(s.sched, pg.graph, [](int) {
        log_printf(LOG_ERROR, "moss run: prefill compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.n_past = s.kv.n_kv_used = T_prompt;
  if (r.dumping)
    family::dump_prompt_stages(pg.token_emb, pg.audio_injected, pg.block0, nullptr, pg.block_last,
                               pg.out_before_head, pg.logits_raw);
  logits.resize(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The prompt in one pass, or in chunks when it is longer than the prefill chunk; the first token
// from the last logits.
int prefill(RunState& r) {
  MossSession& s = r.s;
  const int T_prompt = static_cast<int>(r.ids.size());
  const int chunk = blocks::causal_lm::prefill_chunk();
  std::vector<float> audio_dense, keep_mask, logits;
  splice_audio(r.hp.hidden_size, T_prompt, s.audio_embd, r.audio_positions, audio_dense, keep_mask);
  const int64_t t_prefill = ggml_time_us();
  int rc = TRANSCRIBE_OK;
  if (T_prompt > chunk) {
    if (r.dumping)
      log_printf(LOG_WARN,
                 "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw "
                 "is dumped "
                 "(per-chunk hidden states have no single-shot counterpart)",
                 T_prompt, chunk);
    rc = prefill_chunked(s, r.m, r.ids, audio_dense, keep_mask, chunk, logits);
  } else {
    rc = prefill_once(r, audio_dense, keep_mask, logits);
  }
  if (rc != TRANSCRIBE_OK) return rc;
  r.prefill_us = ggml_time_us() - t_prefill;
  r.generated = {blocks::audio_lm::argmax_first(logits.data(), static_cast<int64_t>(logits.size()))};
  return TRANSCRIBE_OK;
}

// Greedy decoding through one step graph over the cache window; the abort callback is asked after
// each step, and a failed step and a cut transcript are told in this family's words.
int decode(RunState& r) {
  MossSession& s = r.s;
  const int T_prompt = static_cast<int>(r.ids.size());
  const int max_n_kv =
      static_cast<int>(std::min<int64_t>(window_for(int64_t{T_prompt} + r.max_new), s.kv.capacity));
  if (new_compute_ctx(s, kStepCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  StepGraph sg = build_step(s.compute_ctx, r.m.weights, r.hp, s.kv, max_n_kv, s.decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, sg.graph, [] {})) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  family::GreedyDecode d;
  d.first = T_prompt;
  d.n_kv = max_n_kv;
  d.max_tokens = r.max_new;
  d.eos = r.hp.eos_id;
  d.compute_failed = "moss step: graph compute failed";
  d.failure_status = false;
  d.abort = family::AbortCheck::after_step;
  d.times = &r.step;
  if (r.dumping)
    d.after_step = [&](int p) {
      if (p == T_prompt + kDumpStep - 1) dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.logits_raw.gen");
    };
  const int rc = family::greedy_decode(s, sg, d, r.generated);
  if (rc != TRANSCRIBE_OK) return rc;
  family::end_of_decode(s, r.generated, r.hp.eos_id, "moss run", false);
  return TRANSCRIBE_OK;
}

void log_profile(const RunState& r, const OpProfile& enc_profile, const OpProfile& dec_profile) {
  const MossSession& s = r.s;
  log_printf(
      LOG_DEBUG,
      "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
      "encoder_use_flash=%d)",
      ms(s.mel_us), ms(s.encode_us), ms(s.decode_us), s.decoder_use_flash ? 1 : 0,
      s.encoder_use_flash ? 1 : 0);
  const int steps = static_cast<int>(r.step.each_compute_us.size());
  log_printf(LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
             ms(r.prefill_us), steps, static_cast<int>(r.ids.size()), r.t_enc);
  if (steps > 0) {
    std::vector<int64_t> sorted = r.step.each_compute_us;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
      const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(std::floor((steps - 1) * q)));
      return ms(sorted[i]);
    };
    const int64_t total = std::accumulate(sorted.begin(), sorted.end(), int64_t{0});
    log_printf(
        LOG_DEBUG,
        "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
        ms(total), ms(total) / steps, at(0.5), at(0.9), at(0.99), ms(sorted.back()));
    log_printf(LOG_DEBUG,
               "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms "
               "(%.3f/step)",
               ms(r.step.set_us), ms(r.step.set_us) / steps, ms(r.step.get_us), ms(r.step.get_us) / steps);
  }
  print_op_profile("ENCODE", enc_profile);
  print_op_profile("DECODE", dec_profile);
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  const auto* model = session != nullptr ? static_cast<const MossModel*>(session->model) : nullptr;
  int rc = family::check_run(session, samples, n_samples,
                             model != nullptr && !model->backends.backends.empty() &&
                                 model->backends.primary != nullptr && model->frontend.has_value());
  if (rc != TRANSCRIBE_OK) return rc;
  auto& s = *static_cast<MossSession*>(session);
  const MossModel& m = *model;
  const Hparams& hp = m.hparams;
  dump_init();
  RunState r{s, m, hp};
  r.dumping = dump_enabled();
  const bool profiling = env_flag("TRANSCRIBE_PERF_DEBUG");
  OpProfile enc_profile, dec_profile;
  ProfileGuard guard;
  if (profiling) {
    if ((rc = ensure_scheduler(s, m)) != TRANSCRIBE_OK) return rc;
    guard.sched = s.sched;
    ggml_backend_sched_set_eval_callback(s.sched, &op_profile_callback, &enc_profile);
  }
  rc = encode_audio(s, m, samples, n_samples, true, s.audio_embd, r.t_enc, s.mel_us, s.encode_us);
  if (rc != TRANSCRIBE_OK) return rc;
  const int64_t t_encoded = ggml_time_us();
  if (profiling) ggml_backend_sched_set_eval_callback(s.sched, &op_profile_callback, &dec_profile);
  if ((rc = prompt_and_cache(r)) != TRANSCRIBE_OK || (rc = prefill(r)) != TRANSCRIBE_OK ||
      (rc = decode(r)) != TRANSCRIBE_OK)
    return rc;
  const std::string text = m.tok.decode(r.generated.data(), static_cast<int>(r.generated.size()));
  s.decode_us = ggml_time_us() - t_encoded;
  if (profiling) {
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    guard.sched = nullptr;
    log_profile(r, enc_profile, dec_profile);
  }
  const int64_t duration_ms = hp.fe.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.fe.sample_rate : 0;
  set_run_result(s, &params, text, duration_ms);
  s.has_result = true;
  return s.truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
