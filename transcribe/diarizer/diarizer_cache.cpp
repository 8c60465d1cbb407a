// The diarizer's memory between chunks: the FIFO of recent encoder frames, the speaker cache of
// older frames chosen to represent each speaker, and the silence profile that fills the cache
// slots no speaker claims. All of it is host arithmetic on the frames the chunk loop hands over.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "core/dump.h"
#include "diarizer.h"

namespace transcribe::diarizer {

namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

size_t sz(int64_t v) {
  return static_cast<size_t>(v < 0 ? 0 : v);
}

void append(std::vector<float>& to, const float* from, int64_t n) {
  if (n > 0) to.insert(to.end(), from, from + n);
}

}  // namespace

void boost_top_scores(float* scores, int32_t N, int32_t S, int32_t k, float factor) {
  if (k <= 0 || N <= 0 || S <= 0 || scores == nullptr) return;
  const int32_t n = std::min(N, k);
  std::vector<int32_t> order(sz(N));
  for (int32_t s = 0; s < S; ++s) {
    std::iota(order.begin(), order.end(), 0);
    const auto score = [&](int32_t f) { return scores[sz(f) * sz(S) + sz(s)]; };
    std::partial_sort(order.begin(), order.begin() + n, order.end(), [&](int32_t a, int32_t b) {
      const float x = score(a), y = score(b);
      return x > y || (x == y && a < b);
    });
    for (int32_t i = 0; i < n; ++i) scores[sz(order[sz(i)]) * sz(S) + sz(s)] += factor * kLn2;
  }
}

void compress_speaker_cache(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t E) {
  const int32_t N = st.cache_len, K = cfg.spkcache_len, z = std::max(cfg.silence_frames_per_speaker, 0);
  if (S < 1 || E < 1 || K < 1 || N < 1) return;
  const int32_t q = K / S - z;
  const size_t uS = sz(S), uE = sz(E);
  const float a = cfg.score_floor;
  if (st.silence_mean.size() != uE) st.silence_mean.assign(uE, 0.0f);
  const float* p = st.cache_probs.data();
  std::vector<float> scores(sz(N) * uS);
  for (int32_t f = 0; f < N; ++f) {
    const float* pf = p + sz(f) * uS;
    float base = 0.0f;
    for (int32_t s = 0; s < S; ++s) base += std::log(std::max(1.0f - pf[s], a));
    for (int32_t s = 0; s < S; ++s) {
      float v = base + std::log(std::max(pf[s], a)) - std::log(std::max(1.0f - pf[s], a)) + kLn2;
      if (!(pf[s] > 0.5f)) v = -kInf;
      scores[sz(f) * uS + sz(s)] = v;
    }
  }
  const auto limit = static_cast<int32_t>(std::floor(cfg.min_positive_share * static_cast<float>(q)));
  for (int32_t s = 0; s < S; ++s) {
    int32_t positive = 0;
    for (int32_t f = 0; f < N; ++f) positive += scores[sz(f) * uS + sz(s)] > 0.0f ? 1 : 0;
    if (positive < limit) continue;
    for (int32_t f = 0; f < N; ++f) {
      float& v = scores[sz(f) * uS + sz(s)];
      if (p[sz(f) * uS + sz(s)] > 0.5f && v <= 0.0f) v = -kInf;
    }
  }
  if (cfg.recent_boost > 0.0f && K < N)
    for (size_t i = sz(K) * uS; i < sz(N) * uS; ++i) scores[i] += cfg.recent_boost;
  boost_top_scores(scores.data(), N, S,
                   static_cast<int32_t>(std::floor(cfg.strong_boost_share * static_cast<float>(q))), 2.0f);
  boost_top_scores(scores.data(), N, S,
                   static_cast<int32_t>(std::floor(cfg.weak_boost_share * static_cast<float>(q))), 1.0f);

  // Entries numbered speaker-major over N frames plus z rows of +infinity (the silence slots).
  const int64_t rows = static_cast<int64_t>(N) + z;
  const int64_t entries = rows * S;
  const auto score_of = [&](int64_t idx) {
    const int64_t s = idx / rows, f = idx % rows;
    return f >= N ? kInf : scores[sz(f) * uS + sz(s)];
  };
  // The marker must sort after every entry; the configured one is kept when it is large enough.
  const int64_t disabled = std::max<int64_t>(cfg.disabled_index, entries);
  const int64_t n_sel = std::min<int64_t>(entries, K);
  std::vector<int64_t> order(sz(entries));
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + n_sel, order.end(), [&](int64_t x, int64_t y) {
    const float u = score_of(x), v = score_of(y);
    return u > v || (u == v && x < y);
  });
  std::vector<int64_t> slots(sz(K), disabled);
  for (int64_t i = 0; i < n_sel; ++i)
    slots[sz(i)] = score_of(order[sz(i)]) == -kInf ? disabled : order[sz(i)];
  std::sort(slots.begin(), slots.end());

  std::vector<float> cache(sz(K) * uE), probs(sz(K) * uS, 0.0f), frame_idx(sz(K)), is_disabled(sz(K));
  for (int32_t i = 0; i < K; ++i) {
    const int64_t idx = slots[sz(i)];
    int64_t frame = idx == disabled ? 0 : idx % rows;
    const bool off = idx == disabled || frame >= N;
    if (off) frame = 0;
    frame_idx[sz(i)] = static_cast<float>(frame);
    is_disabled[sz(i)] = off ? 1.0f : 0.0f;
    float* row = cache.data() + sz(i) * uE;
    if (off) {
      std::copy(st.silence_mean.begin(), st.silence_mean.begin() + static_cast<std::ptrdiff_t>(uE), row);
    } else {
      std::copy_n(st.cache.data() + sz(frame) * uE, uE, row);
      std::copy_n(p + sz(frame) * uS, uS, probs.data() + sz(i) * uS);
    }
  }
  if (dump_enabled() && do_getenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP") != nullptr) {
    char name[64];
    const int64_t in_shape[2] = {N, S}, k_shape[1] = {K}, out_shape[2] = {K, S};
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", st.compressions);
    dump_host_f32(name, st.cache_probs.data(), static_cast<int64_t>(N) * S, in_shape, 2, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.frame_idx", st.compressions);
    dump_host_f32(name, frame_idx.data(), K, k_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", st.compressions);
    dump_host_f32(name, is_disabled.data(), K, k_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", st.compressions);
    dump_host_f32(name, probs.data(), static_cast<int64_t>(K) * S, out_shape, 2, "compress");
  }
  ++st.compressions;
  st.cache = std::move(cache);
  st.cache_probs = std::move(probs);
  st.cache_len = K;
}

void update_fifo_and_cache(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t E, const float* chunk,
                           int32_t V, const float* probs, int32_t lc_e, int32_t rc_e) {
  if (S < 1 || E < 1 || V < 1 || chunk == nullptr || probs == nullptr) return;
  const size_t uS = sz(S), uE = sz(E);
  const int32_t C = st.cache_len, F = st.fifo_len;
  lc_e = std::clamp(lc_e, 0, V);
  const int32_t m = std::max(V - lc_e - std::max(rc_e, 0), 0);
  if (st.silence_mean.size() != uE) st.silence_mean.assign(uE, 0.0f);

  // The FIFO frames as the network has just re-estimated them.
  st.fifo_probs.assign(probs + sz(C) * uS, probs + sz(C + F) * uS);
  const float* chunk_probs = probs + sz(C + F + lc_e) * uS;
  append(st.fifo, chunk + sz(lc_e) * uE, static_cast<int64_t>(m) * E);
  append(st.fifo_probs, chunk_probs, static_cast<int64_t>(m) * S);
  st.fifo_len = F + m;

  if (st.fifo_len > cfg.fifo_len) {
    int32_t pop = std::max(st.fifo_len - cfg.fifo_len, cfg.spkcache_update_period);
    pop = std::min(pop, st.fifo_len);
    // Silence profile: the running mean of the popped frames no speaker claims.
    int32_t silent = 0;
    std::vector<float> sum(uE, 0.0f);
    for (int32_t f = 0; f < pop; ++f) {
      const float* pf = st.fifo_probs.data() + sz(f) * uS;
      float total = 0.0f;
      for (int32_t s = 0; s < S; ++s) total += pf[s];
      if (!(total < cfg.silence_threshold)) continue;
      ++silent;
      const float* ef = st.fifo.data() + sz(f) * uE;
      for (size_t j = 0; j < uE; ++j) sum[j] += ef[j];
    }
    if (silent > 0) {
      const int32_t c = st.silence_count, total = c + silent;
      for (size_t j = 0; j < uE; ++j)
        st.silence_mean[j] =
            (sum[j] + st.silence_mean[j] * static_cast<float>(c)) / static_cast<float>(std::max(total, 1));
      st.silence_count = total;
    }
    const auto pop_e = static_cast<std::ptrdiff_t>(sz(pop) * uE),
               pop_s = static_cast<std::ptrdiff_t>(sz(pop) * uS);
    std::vector<float> popped_probs(st.fifo_probs.begin(), st.fifo_probs.begin() + pop_s);
    append(st.cache, st.fifo.data(), pop_e);
    st.fifo.erase(st.fifo.begin(), st.fifo.begin() + pop_e);
    st.fifo_probs.erase(st.fifo_probs.begin(), st.fifo_probs.begin() + pop_s);
    st.fifo_len -= pop;
    st.cache_len = C + pop;
    if (st.keep_cache_probs) append(st.cache_probs, popped_probs.data(), pop_s);
    if (st.cache_len > cfg.spkcache_len) {
      if (!st.keep_cache_probs) {
        st.cache_probs.assign(probs, probs + sz(C) * uS);
        append(st.cache_probs, popped_probs.data(), pop_s);
        st.keep_cache_probs = true;
      }
      compress_speaker_cache(st, cfg, S, E);
    }
  }
  append(st.out_probs, chunk_probs, static_cast<int64_t>(m) * S);
  st.out_frames += m;
}

}  // namespace transcribe::diarizer
