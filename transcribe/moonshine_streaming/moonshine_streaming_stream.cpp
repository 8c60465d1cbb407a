// Streaming Moonshine incremental transcription. Audio arrives in chunks of any size; an encoder
// frame is committed once the frames its attention looks ahead to have arrived, encoded from a
// short window around it, and turned once into cross-attention keys and values kept on the host.
// Every decode_interval committed frames the whole transcript is decoded again over all of them;
// the agreement of the last few hypotheses gives the stable tokens. Finalize commits the rest.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

#include "core/dump.h"
#include "core/log.h"
#include "family/run.h"
#include "moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kDefaultIntervalMs = 240;
constexpr int32_t kStemContext = 4;
constexpr size_t kCrossCtxBytes = 8u << 20;
constexpr int kMinCrossCapacity = 64;
// Frame arithmetic stays far inside 32 bits below this.
constexpr int64_t kMaxContext = 1 << 24;

const MoonshineStreamingModel* model_of(const transcribe_session* s) {
  return s != nullptr ? static_cast<const MoonshineStreamingModel*>(s->model) : nullptr;
}

bool loaded(const transcribe_session* s) {
  const MoonshineStreamingModel* m = model_of(s);
  return m != nullptr && !m->backend.backends.empty();
}

// The extension's decode interval in milliseconds, or the default; -2 and below stay as they are.
int32_t interval_ms_of(const transcribe_stream_params& p) {
  if (p.ext == nullptr) return kDefaultIntervalMs;
  const int32_t v = reinterpret_cast<const StreamExt*>(p.ext)->decode_interval_ms;
  return v == -1 ? kDefaultIntervalMs : v;
}

void fill_update(const MoonshineStreamingSession& s, transcribe_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->changed = changed;
  u->revision = s.revision;
  u->received_ms = s.received_us / 1000;
  u->processed_ms = s.processed_us / 1000;
  u->lag_ms = (s.received_us - s.processed_us) / 1000;
}

void clear_stream(MoonshineStreamingSession& s, int n_layers) {
  s.pcm.clear();
  s.pcm_start = 0;
  s.cross_k_host.assign(static_cast<size_t>(n_layers), {});
  s.cross_v_host.assign(static_cast<size_t>(n_layers), {});
  s.committed_frames = s.decoded_frames = 0;
  s.hypotheses.clear();
}

// The cache for a re-decode over E committed frames. E grows with every re-decode; the cross part's
// capacity doubles (up to the position table) instead of following it, so the cache is allocated a
// few times per stream rather than once per re-decode.
int stream_cache_prepare(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int E) {
  const Hparams& hp = m.hparams;
  if (s.kv.buffer != nullptr && s.kv.n_seq == 1 && s.kv.n_ctx == hp.max_position_embeddings &&
      s.kv.t_enc >= E) {
    s.kv.n_past = s.kv.n_past_alt = 0;
    s.kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  int capacity = kMinCrossCapacity;
  while (capacity < E) capacity *= 2;
  capacity = std::max(E, std::min(capacity, hp.max_position_embeddings));
  kv_cache_free(s.kv);
  if (!kv_cache_init(s.kv, m.backend.primary, hp.max_position_embeddings, capacity, hp.dec_d_model,
                     hp.dec_n_layers, s.kv_type_request == 2 ? 1 : 0)) {
    log_printf(LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

bool ext_supported(const transcribe_model*, int api, uint32_t kind) {
  return api == EXT_STREAM && kind == kStreamExtKind;
}

int stream_check(transcribe_session* session, const transcribe_run_params&,
                 const transcribe_stream_params& p) {
  if (!loaded(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int rc = transcribe_ext_check(p.ext, kStreamExtKind, sizeof(StreamExt));
  if (rc != TRANSCRIBE_OK) return rc;
  if (p.ext != nullptr && reinterpret_cast<const StreamExt*>(p.ext)->decode_interval_ms <= -2)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return TRANSCRIBE_OK;
}

int stream_begin(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& p) {
  const int rc = stream_check(session, run, p);
  if (rc != TRANSCRIBE_OK) return rc;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  const Hparams& hp = model_of(session)->hparams;
  const int64_t interval_ms = interval_ms_of(p);
  (void)dump_init();
  // Summed in 64 bits: the windows come from the model file and may be far larger than any stream.
  int64_t left = 0, ahead = 0;
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    left += std::max<int64_t>(int64_t{hp.sliding_windows[2 * static_cast<size_t>(i)]} - 1, 0);
    ahead += std::max<int64_t>(int64_t{hp.sliding_windows[2 * static_cast<size_t>(i) + 1]} - 1, 0);
  }
  const int64_t spf = 4 * static_cast<int64_t>(hp.frame_len);
  if (left > kMaxContext || ahead > kMaxContext || spf > kMaxContext) {
    log_printf(LOG_ERROR,
               "moonshine_streaming stream: the model's windows or frame length are too large to stream");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  clear_stream(s, hp.dec_n_layers);
  s.left_context = static_cast<int32_t>(left);
  s.lookahead = static_cast<int32_t>(ahead);
  s.stem_context = kStemContext;
  s.samples_per_frame = static_cast<int32_t>(spf);
  const int64_t per = static_cast<int64_t>(s.samples_per_frame) * 1000;
  const int64_t frames = (interval_ms * kSampleRate + per - 1) / per;
  s.decode_interval = static_cast<int32_t>(std::max<int64_t>(frames, 1));
  s.kv.n_past = s.kv.n_past_alt = 0;
  s.kv.cross_ready = false;
  s.mel_us = s.encode_us = s.decode_us = 0;
  return TRANSCRIBE_OK;
}

int cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                  const std::vector<float>& adapted, int n) {
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  if (n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Hparams& hp = m.hparams;
  const size_t L = static_cast<size_t>(hp.dec_n_layers);
  if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) {
    log_printf(
        LOG_ERROR,
        "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
        s.cross_k_host.size(), s.cross_v_host.size(), hp.dec_n_layers);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t t0 = ggml_time_us();
  if (!new_compute_ctx(s, kCrossCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CrossKvGraph g = build_cross_kv_proj(s.compute_ctx, m.weights, hp, n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph,
                           "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.input, adapted.data(), 0, adapted.size() * sizeof(float));
  if (family::compute_graph(s.sched, g.graph, [](int) {
        log_printf(LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const size_t count = static_cast<size_t>(hp.dec_d_model) * static_cast<size_t>(n);
  for (size_t l = 0; l < L; ++l) {
    for (auto [out, host] :
         {std::pair{g.k_out[l], &s.cross_k_host[l]}, std::pair{g.v_out[l], &s.cross_v_host[l]}}) {
      const size_t at = host->size();
      host->resize(at + count);
      ggml_backend_tensor_get(out, host->data() + at, 0, count * sizeof(float));
    }
  }
  s.decode_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

int flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int a, int b, int c, int d) {
  if (!(c < d && a >= 0 && a <= c && d <= b)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int g = std::min(s.stem_context, a);
  const int64_t spf = s.samples_per_frame;
  const int64_t slice_start = spf * (a - g);
  if (slice_start < s.pcm_start) {
    log_printf(
        LOG_ERROR,
        "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
        static_cast<long long>(slice_start), static_cast<long long>(s.pcm_start));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (s.pcm_start + static_cast<int64_t>(s.pcm.size()) < spf * b) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t count = spf * (b - a + g);
  if (count <= 0 || count % m.hparams.frame_len != 0 || count > INT32_MAX)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> frames, adapted;
  int T = 0;
  int rc = encode_window(s, m, s.pcm.data() + (slice_start - s.pcm_start), static_cast<int>(count), false,
                         frames, T);
  if (rc != TRANSCRIBE_OK) return rc;
  if (T != b - a + g) {
    log_printf(LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
               b - a + g);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t E = static_cast<size_t>(m.hparams.enc_d_model);
  const size_t first = static_cast<size_t>(c - (a - g));
  std::vector<float> part(frames.begin() + static_cast<ptrdiff_t>(first * E),
                          frames.begin() + static_cast<ptrdiff_t>((first + static_cast<size_t>(d - c)) * E));
  rc = apply_adapter(s, m, part, d - c, c, false, adapted);
  if (rc != TRANSCRIBE_OK) return rc;
  if (adapted.size() != static_cast<size_t>(d - c) * static_cast<size_t>(m.hparams.dec_d_model))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  rc = cross_kv_proj(s, m, adapted, d - c);
  if (rc != TRANSCRIBE_OK) return rc;
  s.committed_frames = d;
  return TRANSCRIBE_OK;
}

std::vector<int32_t> token_ids_of(const MoonshineStreamingSession& s) {
  std::vector<int32_t> ids;
  ids.reserve(s.tokens.size());
  for (const TokenResult& t : s.tokens) ids.push_back(t.id);
  return ids;
}

int cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump) {
  const int E = s.committed_frames;
  if (E <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The last hypothesis, checked as a draft by the decode over the longer context.
  const std::vector<int32_t> draft = token_ids_of(s);
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.timestamp_kind = 0;
  s.has_result = false;
  int rc = stream_cache_prepare(s, m, E);
  if (rc != TRANSCRIBE_OK) return rc;
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  const Hparams& hp = m.hparams;
  const size_t L = static_cast<size_t>(hp.dec_n_layers);
  if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t expected = static_cast<size_t>(E) * static_cast<size_t>(hp.dec_d_model);
  for (size_t l = 0; l < L; ++l) {
    if (s.cross_k_host[l].size() != expected || s.cross_v_host[l].size() != expected) {
      log_printf(LOG_ERROR,
                 "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                 static_cast<int>(l), s.cross_k_host[l].size(), s.cross_v_host[l].size(), expected);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  const int64_t t0 = ggml_time_us();
  if (!ensure_sched(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!new_compute_ctx(s, kCrossCtxBytes)) {
    log_printf(LOG_ERROR,
               "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CrossKvGraph g = build_cross_kv_commit(s.compute_ctx, hp, s.kv, E);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!family::alloc_graph(s.sched, g.graph,
                           "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (size_t l = 0; l < L; ++l) {
    ggml_backend_tensor_set(g.k_out[l], s.cross_k_host[l].data(), 0, expected * sizeof(float));
    ggml_backend_tensor_set(g.v_out[l], s.cross_v_host[l].data(), 0, expected * sizeof(float));
  }
  if (family::compute_graph(s.sched, g.graph, [](int) {
        log_printf(LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv.cross_ready = true;
  s.decode_us += ggml_time_us() - t0;
  rc = decode(s, m, E, dump, &draft);
  if (rc == TRANSCRIBE_OK) s.decoded_frames = E;
  return rc;
}

int32_t stable_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
  const size_t depth = s.agreement == 0 ? 3 : s.agreement;
  if (depth == 1) return static_cast<int32_t>(ids.size());
  s.hypotheses.push_back(ids);
  while (s.hypotheses.size() > depth) s.hypotheses.pop_front();
  if (s.hypotheses.size() < depth) return 0;
  size_t common = s.hypotheses.front().size();
  for (const auto& h : s.hypotheses) {
    size_t i = 0;
    while (i < common && i < h.size() && h[i] == s.hypotheses.front()[i]) ++i;
    common = i;
  }
  return static_cast<int32_t>(common);
}

int stream_feed(transcribe_session* session, const float* samples, int n_samples,
                transcribe_stream_update* update) {
  if (!loaded(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingModel& m = *model_of(session);
  if (s.should_abort()) {
    s.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  if (samples == nullptr || n_samples < 1 || s.samples_per_frame < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.pcm.insert(s.pcm.end(), samples, samples + n_samples);
  s.received_us += static_cast<int64_t>(n_samples) * 1000000 / kSampleRate;
  const int64_t spf = s.samples_per_frame;
  const int64_t B = (s.pcm_start + static_cast<int64_t>(s.pcm.size())) / spf;
  const int64_t target = B - s.lookahead;
  bool changed = false;
  if (s.committed_frames < target) {
    int rc = flush(s, m, std::max(s.committed_frames - s.left_context, 0), static_cast<int>(B),
                   s.committed_frames, static_cast<int>(target));
    if (rc != TRANSCRIBE_OK) return rc;
    s.processed_us = spf * 1000000 * s.committed_frames / kSampleRate;
    const int64_t keep_from =
        static_cast<int64_t>(std::max(s.committed_frames - s.left_context - s.stem_context, 0)) * spf;
    if (keep_from > s.pcm_start && keep_from - s.pcm_start < static_cast<int64_t>(s.pcm.size())) {
      s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<ptrdiff_t>(keep_from - s.pcm_start));
      s.pcm_start = keep_from;
    }
    if (s.committed_frames - s.decoded_frames >= s.decode_interval) {
      const std::string before = s.text;
      rc = cross_kv_commit(s, m, false);
      if (rc != TRANSCRIBE_OK) return rc;
      const int32_t stable = stable_token_count(s, token_ids_of(s));
      s.final_tokens = std::max(s.final_tokens, stable);
      if (s.text != before) {
        ++s.revision;
        changed = true;
      }
    }
  }
  fill_update(s, update, changed);
  return TRANSCRIBE_OK;
}

int stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  if (!loaded(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingModel& m = *model_of(session);
  if (!s.pcm.empty() || s.pcm_start != 0) {
    const size_t L = static_cast<size_t>(m.hparams.frame_len);
    if (s.pcm.size() % L != 0) s.pcm.resize((s.pcm.size() / L + 1) * L, 0.0f);
    const int64_t C = (static_cast<int64_t>(s.pcm.size()) + s.pcm_start) / s.samples_per_frame;
    auto failed = [&](int rc) {
      fill_update(s, update, s.has_result);
      return rc;
    };
    if (s.committed_frames < C) {
      const int rc = flush(s, m, std::max(s.committed_frames - s.left_context, 0), static_cast<int>(C),
                           s.committed_frames, static_cast<int>(C));
      if (rc != TRANSCRIBE_OK) return failed(rc);
    }
    if (s.committed_frames > 0) {
      if (s.decoded_frames < s.committed_frames || !s.has_result) {
        const int rc = cross_kv_commit(s, m, true);
        if (rc != TRANSCRIBE_OK) return failed(rc);
      }
      s.processed_us = s.received_us;
      s.final_tokens = static_cast<int32_t>(s.tokens.size());
      s.final_words = static_cast<int32_t>(s.words.size());
      s.final_segments = static_cast<int32_t>(s.segments.size());
      s.hypotheses.clear();
      ++s.revision;
      fill_update(s, update, s.has_result);
      return TRANSCRIBE_OK;
    }
  }
  s.processed_us = s.received_us;
  ++s.revision;
  fill_update(s, update, false);
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  clear_stream(s, model_of(session)->hparams.dec_n_layers);
}

}  // namespace transcribe::moonshine_streaming
