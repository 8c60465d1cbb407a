// One Whisper run over an utterance of any length, in phases: the log-mel once; then per 30-second
// window the encoder, the decoder prompt (previous text, start, language, task, timestamps switch),
// the cross-attention cache and the temperature loop (token choice, fallback judged by compression
// ratio, average log-probability and no-speech probability), segments from timestamp tokens; then
// the published result. A decode cut short by the step limit or the decoder context is reported as
// truncated (status 18), with its text; a failed allocation is status 7, a failed computation 8.
#include <ggml-backend.h>
#include <tensor-softmax.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/dump.h"
#include "core/log.h"
#include "family/run.h"
#include "whisper.h"

namespace transcribe::whisper {

namespace {

// At most this many tokens are generated per attempt after the first; the decoder context
// (max_target_positions) may end an attempt sooner.
constexpr int kGenerationLimit = 256;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// The attention masks' value for a hidden position: far below any score, yet finite, so a row
// with every position hidden still gives numbers.
constexpr float kMaskHidden = -1e9f;
// Whisper's window, for a model file without the front-end keys: 30 seconds of 16 kHz audio,
// 3000 mel frames of 10 ms (the mel hop of 160 samples).
constexpr int32_t kWindowSamples = 480000;
constexpr int32_t kWindowFrames = 3000;
constexpr int64_t kFrameMs = 10;
// Timestamp tokens count time in steps of 20 ms, two mel frames each.
constexpr int64_t kTimestampStepMs = 20;
constexpr int32_t kFramesPerTimestamp = 2;
// The end-of-text id of Whisper's vocabularies, for a tokenizer that names none.
constexpr int32_t kEndOfTextFallback = 50257;
// The next window is conditioned on the previous text only when that text was decoded below this
// temperature: text sampled hotter is too unreliable to prompt with.
constexpr float kConditioningMaxTemperature = 0.5f;
// Scratch context sizes: room for the tensor metadata of each graph (no tensor data; the
// scheduler allocates that). The prompt and language-detection graphs are the largest.
constexpr size_t kPromptScratchBytes = 16u << 20;
constexpr size_t kCrossScratchBytes = 8u << 20;
constexpr size_t kStepScratchBytes = 4u << 20;
// Metal's flash attention kernel wants the key/value length padded to a multiple of 32.
constexpr int32_t kMetalFlashPad = 32;
// The generation step whose logits a dump keeps (the 20th), to compare free decoding with a
// reference past the prompt.
constexpr int kDumpStep = 19;

int64_t now_us() {
  return ggml_time_us();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// The sum of exp(x[i] * scale - max) over the finite scores, and their max (in the engine's
// vectorised soft-max pieces: each decode step runs this over the whole vocabulary).
double log_sum_exp(const float* x, int32_t n, float scale, double& max_out) {
  return tensor::softmax_exp_sum(x, n, scale, tensor::softmax_max(x, n, scale), max_out);
}

}  // namespace

float compression_ratio(const std::vector<int32_t>& tokens, int32_t vocab) {
  if (tokens.empty()) return 0.0f;
  const int b = vocab < 2 ? 1 : static_cast<int>(std::floor(std::log2(static_cast<double>(vocab)) / 8.0)) + 1;
  std::vector<unsigned char> raw(tokens.size() * static_cast<size_t>(b));
  for (size_t i = 0; i < tokens.size(); ++i) {
    const uint32_t t = static_cast<uint32_t>(tokens[i]);
    for (int k = 0; k < b; ++k) raw[i * b + k] = static_cast<unsigned char>((t >> (8 * k)) & 0xFF);
  }
  uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> out(out_len);
  if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) !=
          Z_OK ||
      out_len == 0)
    return 0.0f;
  return static_cast<float>(raw.size()) / static_cast<float>(out_len);
}

int32_t argmax_logprob(const float* x, int32_t n, float& out_logprob) {
  out_logprob = kNegInf;
  if (x == nullptr || n < 2) return 0;
  // The first index of the largest score: the largest found with a vectorised pass, then its index.
  // A NaN never wins a comparison, so one at index 0 keeps index 0, as a plain scan would.
  int32_t best = 0;
  const float top = tensor::softmax_max(x, n, 1.0f);
  if (!std::isnan(x[0])) {
    const int32_t i = tensor::first_equal(x, n, std::max(x[0], top));
    if (i < n) best = i;
  }
  double m = 0.0;
  const double s = tensor::softmax_exp_sum(x, n, 1.0f, top, m);
  if (std::isfinite(m) && s > 0.0) out_logprob = static_cast<float>(x[best] - (m + std::log(s)));
  return best;
}

int32_t sample_token(const float* x, int32_t n, std::mt19937& rng, std::vector<double>& w,
                     float temperature) {
  if (x == nullptr || n < 1) return 0;
  double m = -std::numeric_limits<double>::infinity();
  for (int32_t i = 0; i < n; ++i)
    if (std::isfinite(x[i]) && x[i] > m) m = x[i];
  if (!std::isfinite(m)) m = 0.0;
  w.resize(static_cast<size_t>(n));
  double S = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    w[i] = std::isfinite(x[i]) ? std::exp((x[i] - m) / temperature) : 0.0;
    S += w[i];
  }
  if (!(S > 0.0)) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
      if (x[i] > x[best]) best = i;
    return best;
  }
  const uint64_t lo = rng(), hi = rng();
  const double u = static_cast<double>((hi << 32) | lo) * 0x1p-64;
  const double r = S * u;
  if (w[0] > r) return 0;
  double run = w[0];
  for (int32_t i = 1; i < n; ++i) {
    run += w[i];
    if (run > r) return i;
  }
  return n - 1;
}

float token_logprob(const float* x, int32_t n, int32_t token, float temperature) {
  if (x == nullptr || token < 0 || token >= n) return kNegInf;
  const float s = temperature > 0.0f ? temperature : 1.0f;
  double m = 0.0;
  const double sum = log_sum_exp(x, n, s, m);
  if (!std::isfinite(m) || !(sum > 0.0)) return kNegInf;
  const double v = static_cast<double>(x[token]) * s;
  if (!std::isfinite(v)) return kNegInf;
  return static_cast<float>(v - (m + std::log(sum)));
}

void apply_timestamp_rules(float* x, const std::vector<int32_t>& seq, bool want, int32_t no_ts,
                           int32_t ts_begin, int32_t V, int32_t eot, int32_t max_initial) {
  if (!want || x == nullptr) return;
  auto is_ts = [&](int32_t t) { return t >= ts_begin && t < V; };
  auto kill = [&](int64_t a, int64_t b) {  // [a, b)
    for (int64_t i = std::max<int64_t>(a, 0); i < std::min<int64_t>(b, V); ++i) x[i] = kNegInf;
  };
  if (no_ts >= 0 && no_ts < V) x[no_ts] = kNegInf;
  const size_t n = seq.size();
  const bool last = n >= 1 && is_ts(seq[n - 1]);
  const bool penult = n < 2 || is_ts(seq[n - 2]);
  if (last) {
    if (penult)
      kill(ts_begin, V);
    else
      kill(0, std::min(V, eot));
  }
  for (size_t i = n; i-- > 0;) {
    if (is_ts(seq[i])) {
      const int64_t t = seq[i];
      const int64_t end = (last && !penult) ? std::min<int64_t>(t, V) : std::min<int64_t>(t + 1, V);
      kill(ts_begin, end);
      break;
    }
  }
  if (n == 0) {
    kill(0, ts_begin);
    if (max_initial >= 0 && static_cast<int64_t>(ts_begin) + max_initial + 1 < V)
      kill(static_cast<int64_t>(ts_begin) + max_initial + 1, V);
  }
  if (ts_begin > 0 && ts_begin <= V) {
    double m = 0.0;
    const double s = log_sum_exp(x + ts_begin, V - ts_begin, 1.0f, m);
    const double L =
        (std::isfinite(m) && s > 0.0) ? std::log(s) + m : -std::numeric_limits<double>::infinity();
    const double M = static_cast<double>(tensor::softmax_max(x, std::min(ts_begin, V), 1.0f));
    if (L > M) kill(0, ts_begin);
  }
}

std::string segment_text(const blocks::Tokenizer& tok, const int32_t* ids, size_t n, int32_t text_end) {
  std::vector<int32_t> keep;
  keep.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (ids[i] >= 0 && ids[i] < text_end) keep.push_back(ids[i]);
  return trim(tok.decode(keep.data(), static_cast<int>(keep.size())));
}

std::string timestamped_text(const blocks::Tokenizer& tok, const std::vector<int32_t>& tokens,
                             int32_t ts_begin, int32_t text_end) {
  std::string out;
  std::vector<int32_t> run;
  auto flush = [&] {
    if (!run.empty()) out += tok.decode(run.data(), static_cast<int>(run.size()));
    run.clear();
  };
  for (int32_t t : tokens) {
    if (t >= ts_begin) {
      flush();
      char buf[32];
      std::snprintf(buf, sizeof buf, "<|%.2f|>", (t - ts_begin) * (kTimestampStepMs / 1000.0));
      out += buf;
    } else if (t >= 0 && t < text_end) {
      run.push_back(t);
    }
  }
  flush();
  return out;
}

SplitResult split_segments(const std::vector<int32_t>& tokens, const blocks::Tokenizer& tok,
                           int64_t offset_ms, int32_t frames, bool want, int32_t ts_begin, int32_t V,
                           int32_t text_end) {
  SplitResult r;
  const size_t n = tokens.size();
  auto is_ts = [&](int32_t t) { return t >= ts_begin && t < V; };
  auto time_ms = [&](int32_t t) { return static_cast<int64_t>(t - ts_begin) * kTimestampStepMs; };
  auto record = [&](size_t u, size_t v, int64_t t0, int64_t t1) {
    r.token_lists.emplace_back(tokens.begin() + static_cast<long>(u), tokens.begin() + static_cast<long>(v));
    if (!want) return;
    std::string text = segment_text(tok, tokens.data() + u, v - u, text_end);
    if (text.empty()) return;
    SegmentResult seg;
    seg.text = std::move(text);
    seg.t0_ms = t0;
    seg.t1_ms = t1;
    r.segments.push_back(std::move(seg));
  };
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i)
    if (is_ts(tokens[i - 1]) && is_ts(tokens[i])) cuts.push_back(i);
  const bool ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
  if (cuts.empty() || n < 2) {
    r.advance = frames;
    if (n == 0) return r;
    int64_t end = offset_ms + static_cast<int64_t>(frames / kFramesPerTimestamp) * kTimestampStepMs;
    for (size_t i = n; i-- > 0;) {
      if (is_ts(tokens[i]) && tokens[i] != ts_begin) {
        end = offset_ms + time_ms(tokens[i]);
        break;
      }
    }
    record(0, n, offset_ms, end);
    return r;
  }
  if (ending)
    cuts.push_back(n);
  else
    cuts.back() += 1;
  size_t u = 0;
  for (size_t ci = 0; ci < cuts.size(); ++ci) {
    const size_t v = std::min(cuts[ci], n);
    const bool last_slice = ci + 1 == cuts.size();
    const int64_t end_idx =
        (last_slice && !ending) ? static_cast<int64_t>(v) - 2 : static_cast<int64_t>(v) - 1;
    if (u < n && is_ts(tokens[u]) && end_idx >= static_cast<int64_t>(u) &&
        end_idx < static_cast<int64_t>(n) && is_ts(tokens[static_cast<size_t>(end_idx)])) {
      const int64_t t0 = time_ms(tokens[u]);
      const int64_t t1 = std::max(time_ms(tokens[static_cast<size_t>(end_idx)]), t0);
      record(u, v, offset_ms + t0, offset_ms + t1);
    }
    u = v;
  }
  const size_t lastcut = cuts.back();
  if (ending) {
    r.advance = frames;
  } else if (lastcut >= 2 && lastcut - 2 < n && is_ts(tokens[lastcut - 2])) {
    r.advance = (tokens[lastcut - 2] - ts_begin) * kFramesPerTimestamp;
  } else {
    r.advance = frames;
  }
  return r;
}

uint32_t seed_sampler() {
  uint32_t v = 0;
  std::ifstream f("/dev/urandom", std::ios::binary);
  if (f.read(reinterpret_cast<char*>(&v), sizeof v)) return v;
  std::random_device rd;
  return rd();
}

std::vector<float> temperature_list(const transcribe_whisper_run_ext& ext) {
  std::vector<float> t{ext.temperature};
  if (ext.temperature_increment > 0.0f) {
    for (float x = ext.temperature + ext.temperature_increment; x <= 1.0001f; x += ext.temperature_increment)
      t.push_back(x);
  }
  return t;
}

int32_t max_initial_index(const transcribe_whisper_run_ext& ext) {
  const double v = ext.max_initial_timestamp;
  if (!std::isfinite(v) || v < 0.0) return -1;
  return static_cast<int32_t>(std::floor(v / (kTimestampStepMs / 1000.0)));
}

int prepare_prompt(const WhisperModel& m, const transcribe_whisper_run_ext& ext, PromptSetup& out) {
  const WhisperHParams& hp = m.hparams;
  const int32_t eot = m.tok.eos_id >= 0 ? m.tok.eos_id : kEndOfTextFallback;
  out = PromptSetup{};
  if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
    log_printf(
        LOG_ERROR,
        "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  out.sop = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m.tok.token_id("<|startofprev|>");
  const bool has_tokens = ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0;
  const bool has_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
  if (out.sop < 0 && (has_tokens || has_text || ext.condition_on_prev_tokens)) {
    log_printf(LOG_ERROR,
               "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
               "unavailable");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out.cap = ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : hp.max_target_positions / 2 - 1;
  if (has_tokens) {
    if (ext.prompt_tokens[0] == out.sop) {
      log_printf(LOG_ERROR,
                 "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the "
                 "library prepends "
                 "it. See transcribe_whisper_run_ext docs.",
                 out.sop);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out.prompt.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
  } else if (has_text) {
    std::string text = trim(ext.initial_prompt);
    if (!text.empty()) {
      text = " " + text;
      for (size_t a = text.find("<|"); a != std::string::npos; a = text.find("<|", a + 2)) {
        const size_t b = text.find("|>", a + 2);
        if (b == std::string::npos) break;
        const std::string piece = text.substr(a, b + 2 - a);
        const int32_t id = m.tok.token_id(piece);
        if (id >= eot) {
          log_printf(LOG_ERROR,
                     "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                     piece.c_str(), id);
          return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
      }
      std::vector<int32_t> ids;
      if (m.tok.encode(text, ids) != TRANSCRIBE_OK) {
        log_printf(LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      for (int32_t id : ids) {
        if (id >= eot) {
          log_printf(LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
          return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
      }
      out.prompt = std::move(ids);
    }
  }
  if (out.cap > 0 && out.prompt.size() > static_cast<size_t>(out.cap))
    out.prompt.erase(out.prompt.begin(), out.prompt.end() - out.cap);
  return TRANSCRIBE_OK;
}

namespace {

struct Attempt {
  std::vector<int32_t> tokens;
  std::vector<int32_t> text_tokens;
  double sum = 0.0;
  int count = 0;
  bool ended_eot = false;
  bool truncated = false;
  float temperature = 0.0f;
  float cr = 0.0f;
  float avg = 0.0f;
};

// Everything one run needs beyond the session.
struct RunState {
  WhisperSession& s;
  const WhisperModel& m;
  const WhisperHParams& hp;
  transcribe_whisper_run_ext ext{};
  bool want_ts = false;
  int32_t n_vocab = 0, eot = 0, ts_begin = 0, no_ts = 0, n_ctx = 0;
  int32_t max_initial = -1;
  std::mt19937 rng;
  std::vector<int32_t> all_tokens, all_text;
  std::vector<float> logits;
  int64_t decode_start_us = 0;
  bool first_encoded = false;
  bool truncated = false;
  std::string detected;

  RunState(WhisperSession& ss, const WhisperModel& mm) : s(ss), m(mm), hp(mm.hparams) {}

  void choose(float* x, float T, const std::vector<int32_t>& seq, bool first, Attempt& a, int32_t& token) {
    const int64_t t0 = now_us();
    PerfCounter& sup = first ? s.perf.prompt_suppress : s.perf.step_suppress;
    PerfCounter& ts = first ? s.perf.prompt_ts : s.perf.step_ts;
    PerfCounter& smp = first ? s.perf.prompt_sample : s.perf.step_sample;
    PerfCounter& lp = first ? s.perf.prompt_logprob : s.perf.step_logprob;
    for (int32_t t : hp.suppress_tokens)
      if (t >= 0 && t < n_vocab) x[t] = kNegInf;
    if (first)
      for (int32_t t : hp.begin_suppress_tokens)
        if (t >= 0 && t < n_vocab) x[t] = kNegInf;
    const int64_t t1 = now_us();
    apply_timestamp_rules(x, seq, want_ts, no_ts, ts_begin, n_vocab, eot, max_initial);
    const int64_t t2 = now_us();
    float logprob = 0.0f;
    if (T <= 0.0f) {
      token = argmax_logprob(x, n_vocab, logprob);
      const int64_t t3 = now_us();
      smp.add(t3 - t2);
      lp.add(0);
    } else {
      token = sample_token(x, n_vocab, rng, s.sample_scratch, T);
      const int64_t t3 = now_us();
      logprob = token_logprob(x, n_vocab, token, T);
      smp.add(t3 - t2);
      lp.add(now_us() - t3);
    }
    sup.add(t1 - t0);
    ts.add(t2 - t1);
    a.sum += logprob;
    a.count += 1;
  }
};

void upload_cross_mask(ggml_tensor* t, int32_t C, int32_t rows, int32_t t_enc) {
  if (t == nullptr) return;
  std::vector<float> mask(static_cast<size_t>(C) * rows, kMaskHidden);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < t_enc && c < C; ++c) mask[static_cast<size_t>(r) * C + c] = 0.0f;
  ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
}

bool perf_debug() {
  const char* perf = do_getenv("TRANSCRIBE_PERF_DEBUG");
  return perf != nullptr && perf[0] != '0';
}

void publish_run_result(RunState& st) {
  WhisperSession& s = st.s;
  s.decode_us = st.first_encoded ? now_us() - st.decode_start_us : 0;
  s.text = segment_text(st.m.tok, st.all_text.data(), st.all_text.size(), st.eot);
  if (!st.want_ts) {
    SegmentResult seg;
    seg.text = s.text;
    s.segments.push_back(std::move(seg));
  }
  s.raw_text = timestamped_text(st.m.tok, st.all_tokens, st.ts_begin, st.eot);
  s.timestamp_kind = st.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  s.language = st.detected;
  s.truncated = st.truncated;
  s.has_result = true;
  if (!perf_debug()) return;
  const char* perf = do_getenv("TRANSCRIBE_PERF_DEBUG");
  const WhisperPerf& p = s.perf;
  auto ms = [](const PerfCounter& c) { return static_cast<double>(c.us) / 1000.0; };
  auto avg = [](const PerfCounter& c) {
    return c.n < 1 ? 0.0 : static_cast<double>(c.us) / static_cast<double>(c.n);
  };
  log_printf(LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%lld  crosses=%lld  prompts=%lld  steps=%lld",
             s.chunks, static_cast<long long>(p.enc_compute.n), static_cast<long long>(p.cross_compute.n),
             static_cast<long long>(p.prompt_compute.n), static_cast<long long>(p.step_compute.n));
  log_printf(LOG_DEBUG,
             "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
             ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build),
             ms(p.enc_alloc), ms(p.enc_compute), ms(p.enc_tget));
  log_printf(LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
             ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build),
             ms(p.cross_alloc), ms(p.cross_compute));
  log_printf(
      LOG_DEBUG,
      "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
      ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
  log_printf(
      LOG_DEBUG,
      "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
      ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
  log_printf(LOG_DEBUG,
             "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
             avg(p.step_build), avg(p.step_alloc), avg(p.step_compute), avg(p.step_tget), avg(p.step_cpu));
  if (std::strstr(perf, "cpu") != nullptr || std::strstr(perf, "all") != nullptr) {
    log_printf(LOG_DEBUG,
               "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
    log_printf(LOG_DEBUG,
               "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
    log_printf(LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
               avg(p.step_suppress), avg(p.step_ts), avg(p.step_sample), avg(p.step_logprob));
  }
}

int aborted(RunState& st, bool publish) {
  st.s.aborted = true;
  if (publish) publish_run_result(st);
  return TRANSCRIBE_ERR_ABORTED;
}

bool read_row(ggml_tensor* t, int32_t row, int32_t V, std::vector<float>& out) {
  if (t == nullptr || row < 0 || row >= t->ne[1]) return false;
  out.resize(static_cast<size_t>(V));
  ggml_backend_tensor_get(t, out.data(), static_cast<size_t>(row) * t->nb[1],
                          static_cast<size_t>(V) * sizeof(float));
  return true;
}

// A row of scores to choose from, where the graph wrote it when that is host memory (a copy of
// the whole vocabulary every decode step is time the next step waits for), else copied into out.
// Choosing overwrites scores in place; the next compute writes the row afresh.
float* scores_row(ggml_tensor* t, int32_t row, int32_t V, std::vector<float>& out) {
  if (t == nullptr || row < 0 || row >= t->ne[1]) return nullptr;
  if (t->type == GGML_TYPE_F32 && t->ne[0] >= V && t->nb[0] == sizeof(float) && t->data != nullptr &&
      ggml_backend_buffer_is_host(t->buffer))
    return reinterpret_cast<float*>(static_cast<char*>(t->data) + static_cast<size_t>(row) * t->nb[1]);
  return read_row(t, row, V, out) ? out.data() : nullptr;
}

// Language detection on the first window: the start token alone, best language logit.
int detect_language(RunState& st, int32_t t_enc) {
  WhisperSession& s = st.s;
  const WhisperModel& m = st.m;
  const size_t n = static_cast<size_t>(m.hparams.enc_d_model) * t_enc;
  s.enc_out_host.resize(n);
  ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, n * sizeof(float));
  if (!ensure_compute_ctx(s, kPromptScratchBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  DecoderGraph g = build_decoder(s.compute_ctx, m.weights, m.hparams, 1, t_enc, s.flash_attn_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!family::alloc_graph(s.sched, g.graph, [] {})) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int32_t sot = m.hparams.decoder_start_token_id;
  ggml_backend_tensor_set(g.token_ids, &sot, 0, sizeof sot);
  ggml_backend_tensor_set(g.encoder_out, s.enc_out_host.data(), 0, n * sizeof(float));
  if (family::compute_graph(s.sched, g.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  if (!read_row(g.logits_raw, 0, st.n_vocab, st.logits)) return TRANSCRIBE_ERR_BACKEND;
  int best = -1;
  for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
    const int32_t id = m.language_token_ids[i];
    if (id < 0 || id >= st.n_vocab) continue;
    if (best < 0 || st.logits[id] > st.logits[m.language_token_ids[static_cast<size_t>(best)]])
      best = static_cast<int>(i);
  }
  if (best >= 0) st.detected = m.language_codes[static_cast<size_t>(best)];
  return TRANSCRIBE_OK;
}

// Uploads a causal mask [h, n]: row r sees columns c <= n_past + r.
void upload_causal_mask(ggml_tensor* t, int32_t h, int32_t n, int32_t n_past) {
  if (t == nullptr) return;
  std::vector<float> mask(static_cast<size_t>(h) * n, kMaskHidden);
  for (int32_t r = 0; r < n; ++r)
    for (int32_t c = 0; c <= n_past + r && c < h; ++c) mask[static_cast<size_t>(r) * h + c] = 0.0f;
  ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
}

// The step graph for a step that sees n_kv cache rows: the session's graph when its span class,
// window length and flash flag still fit, else built and allocated anew in its own context and
// scheduler.
int ensure_step_graph(WhisperSession& s, const WhisperModel& m, const WhisperHParams& hp, int32_t n_kv,
                      int32_t t_enc, int32_t pad, bool flash) {
  WhisperStepGraph& sg = s.step;
  const int32_t max_n_kv = step_span(n_kv, pad, s.kv.n_ctx);
  if (s.reuse_step_graph && sg.g.graph != nullptr && sg.g.max_n_kv == max_n_kv && sg.t_enc == t_enc &&
      sg.flash == flash)
    return TRANSCRIBE_OK;
  sg.g = StepGraph{};
  if (sg.ctx == nullptr) {
    ggml_init_params p{kStepScratchBytes, nullptr, true};
    sg.ctx = ggml_init(p);
    if (sg.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } else {
    ggml_reset(sg.ctx);
  }
  if (!family::open_scheduler(sg.sched, m.backend.backends, s.n_threads,
                              "whisper run: ggml_backend_sched_new failed (step)"))
    return TRANSCRIBE_ERR_BACKEND;
  StepGraph g = build_step_graph(sg.ctx, m.weights, hp, s.kv, max_n_kv, t_enc, flash);
  if (g.graph == nullptr || g.logits_raw == nullptr) {
    log_printf(LOG_ERROR, "whisper run: build_step_graph failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (!family::alloc_graph(sg.sched, g.graph, "whisper run: sched_alloc_graph failed (step)"))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  sg.mask_host.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  sg.cross_host.clear();
  if (g.cross_mask != nullptr) {
    const int32_t C = s.kv.cross_capacity;
    sg.cross_host.assign(static_cast<size_t>(C), kMaskHidden);
    std::fill(sg.cross_host.begin(), sg.cross_host.begin() + std::min(t_enc, C), 0.0f);
  }
  sg.t_enc = t_enc;
  sg.flash = flash;
  sg.g = g;
  return TRANSCRIBE_OK;
}

// One decoding attempt at temperature T. Returns a status; the attempt's result is in `a`.
int run_attempt(RunState& st, const std::vector<int32_t>& prompt, int32_t sot_pos, int32_t t_enc, float T,
                bool first_attempt, bool dump, float& no_speech, Attempt& a) {
  WhisperSession& s = st.s;
  const WhisperModel& m = st.m;
  a = Attempt{};
  a.temperature = T;
  const int32_t pad = (m.backend.kind == KIND_METAL && s.flash_attn_decoder) ? kMetalFlashPad : 1;
  const int flash = s.flash_attn_decoder ? kDecoderFlash : 0;
  const int32_t P = static_cast<int32_t>(prompt.size());
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, kPromptScratchBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  DecoderGraph g = build_decoder_kv(s.compute_ctx, m.weights, st.hp, s.kv, P, 0, t_enc, pad, flash);
  if (g.graph == nullptr || g.token_ids == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  int64_t t1 = now_us();
  if (!family::alloc_graph(s.sched, g.graph, "whisper run: alloc_graph failed (prompt)"))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<int32_t> pos(static_cast<size_t>(P));
  for (int32_t i = 0; i < P; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  upload_causal_mask(g.causal_mask, g.span, P, 0);
  upload_cross_mask(g.cross_mask, s.kv.cross_capacity, P, t_enc);
  int64_t t2 = now_us();
  if (family::compute_graph(s.sched, g.graph, [](int) {}) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  int64_t t3 = now_us();
  s.perf.prompt_build.add(t1 - t0);
  s.perf.prompt_alloc.add(t2 - t1);
  s.perf.prompt_compute.add(t3 - t2);
  int32_t n_past = P;
  if (dump && dump_enabled()) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    char x[64], y[64];
    for (size_t i = 0; i < g.blocks.size(); ++i) {
      std::snprintf(x, sizeof x, "dec.block.%zu.out", i);
      std::snprintf(y, sizeof y, "decoder.block%zu.out", i);
      dump_tensor(x, g.blocks[i], y);
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
  }
  if (first_attempt) {
    no_speech = 0.0f;
    const int32_t k = st.no_ts - 1;
    if (st.no_ts >= 1 && st.no_ts <= st.n_vocab && read_row(g.logits_raw, sot_pos, st.n_vocab, st.logits)) {
      double mx = 0.0;
      const double sum = log_sum_exp(st.logits.data(), st.n_vocab, 1.0f, mx);
      if (std::isfinite(mx) && sum > 0.0 && std::isfinite(st.logits[k]))
        no_speech = static_cast<float>(std::exp(st.logits[k] - mx) / sum);
    }
  }
  int64_t t4 = now_us();
  if (!read_row(g.logits_raw, P - 1, st.n_vocab, st.logits)) return TRANSCRIBE_ERR_BACKEND;
  int64_t t5 = now_us();
  s.perf.prompt_tget.add(t5 - t4);
  int32_t token = 0;
  st.choose(st.logits.data(), T, a.tokens, true, a, token);
  s.perf.prompt_cpu.add(now_us() - t5);
  int rc = TRANSCRIBE_OK;

  bool ended = false;
  for (int step = 0; step < kGenerationLimit; ++step) {
    if (token == st.eot) {
      ended = true;
      break;
    }
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    a.tokens.push_back(token);
    if (token < st.eot) a.text_tokens.push_back(token);  // every id from the end token up is special
    if (n_past >= st.n_ctx) break;
    t0 = now_us();
    rc = ensure_step_graph(s, m, st.hp, n_past + 1, t_enc, pad, s.flash_attn_decoder);
    if (rc != TRANSCRIBE_OK) return rc;
    WhisperStepGraph& sg = s.step;
    t1 = now_us();
    // Rows up to this position are visible; the rest of the span stays hidden.
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), seen = ggml_fp32_to_fp16(0.0f);
    for (int32_t c = 0; c < sg.g.max_n_kv; ++c)
      sg.mask_host[static_cast<size_t>(c)] = c <= n_past ? seen : hidden;
    const int64_t row = n_past;
    ggml_backend_tensor_set(sg.g.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.g.pos_id, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(sg.g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(sg.g.mask, sg.mask_host.data(), 0, sg.mask_host.size() * sizeof(ggml_fp16_t));
    if (sg.g.cross_mask != nullptr)
      ggml_backend_tensor_set(sg.g.cross_mask, sg.cross_host.data(), 0, sg.cross_host.size() * sizeof(float));
    t2 = now_us();
    if (family::compute_graph(sg.sched, sg.g.graph, [](int) {}) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_BACKEND;
    t3 = now_us();
    float* scores = scores_row(sg.g.logits_raw, 0, st.n_vocab, st.logits);
    if (scores == nullptr) return TRANSCRIBE_ERR_BACKEND;
    t4 = now_us();
    if (dump && step == kDumpStep && dump_enabled())
      dump_tensor("dec.logits_raw.gen20", sg.g.logits_raw, "decoder.logits_raw.gen20");
    n_past += 1;
    st.choose(scores, T, a.tokens, false, a, token);
    t5 = now_us();
    s.perf.step_build.add(t1 - t0);
    s.perf.step_alloc.add(t2 - t1);
    s.perf.step_compute.add(t3 - t2);
    s.perf.step_tget.add(t4 - t3);
    s.perf.step_cpu.add(t5 - t4);
  }
  if (!ended && token == st.eot) ended = true;
  a.ended_eot = ended;
  // Without the end token the text was cut by the step limit or the decoder context.
  a.truncated = !ended;
  std::vector<int32_t> for_ratio = a.tokens;
  if (ended) for_ratio.push_back(st.eot);
  a.cr = compression_ratio(for_ratio, st.n_vocab);
  a.avg = a.count < 1 ? kNegInf : static_cast<float>(a.sum / a.count);
  return TRANSCRIBE_OK;
}

// The task a run asks for; the run parameters carry it as a number (1 translate, else transcribe).
enum class WhisperTask { transcribe, translate };

WhisperTask task_of(const transcribe_run_params& params) {
  return params.task == 1 ? WhisperTask::translate : WhisperTask::transcribe;
}

// Phase 1: the log-mel of the whole utterance, frame-major, into s.mel. An utterance of one window
// or less is zero-padded to a full window first, as the model was trained on.
int compute_mel(WhisperSession& s, const WhisperModel& m, const float* samples, int n_samples,
                int32_t& n_frames) {
  const WhisperHParams& hp = m.hparams;
  const int32_t window_samples = hp.fe.n_samples >= 1 ? hp.fe.n_samples : kWindowSamples;
  const int32_t window_frames = hp.fe.nb_max_frames >= 1 ? hp.fe.nb_max_frames : kWindowFrames;
  const int32_t M = hp.num_mel_bins;
  const int64_t mel_t0 = now_us();
  if (!m.mel_frontend.has_value()) {
    log_printf(LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const float* in = samples;
  int64_t n_in = n_samples;
  const bool short_form = n_samples <= window_samples;
  if (short_form) {
    std::vector<float>& padded = s.padded_input;
    padded.resize(static_cast<size_t>(window_samples));
    std::memcpy(padded.data(), samples, sizeof(float) * static_cast<size_t>(n_samples));
    std::fill(padded.begin() + n_samples, padded.end(), 0.0f);
    in = padded.data();
    n_in = window_samples;
  }
  int32_t n_mels = 0;
  n_frames = 0;
  // Frame-major, as the encoder's input reads it.
  const int rc = family::mel_features(*m.mel_frontend, in, n_in, s.mel, n_mels, n_frames,
                                      {.who = "whisper run", .layout = blocks::MelLayout::frame_major});
  if (rc != TRANSCRIBE_OK) return rc;
  if (n_mels != M) {
    log_printf(LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, M);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (short_form && n_frames != window_frames) {
    log_printf(LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames, window_frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (n_frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.mel_us = now_us() - mel_t0;
  return TRANSCRIBE_OK;
}

// The decoder's task and language tokens for the whole run (-1 where the prompt has none yet).
struct TaskSetup {
  bool multilingual = false;
  bool language_given = false;
  int32_t task_token = -1;
  int32_t language_token = -1;
};

int resolve_task_and_language(const WhisperModel& m, const transcribe_run_params& params, TaskSetup& out) {
  const WhisperHParams& hp = m.hparams;
  const WhisperTask task = task_of(params);
  out.multilingual = m.capabilities.lang_detect;
  if (out.multilingual) {
    out.task_token = task == WhisperTask::translate ? hp.translate_token_id : hp.transcribe_token_id;
    if (out.task_token < 0) return TRANSCRIBE_ERR_GGUF_LOAD;
  } else if (task == WhisperTask::translate) {
    log_printf(LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  out.language_given = params.language != nullptr && params.language[0] != '\0';
  if (!out.language_given) return TRANSCRIBE_OK;
  if (!out.multilingual) {
    if (std::strcmp(params.language, "en") != 0) {
      log_printf(LOG_ERROR,
                 "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                 params.language);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_OK;
  }
  for (size_t i = 0; i < m.language_codes.size(); ++i)
    if (m.language_codes[i] == params.language && i < m.language_token_ids.size())
      out.language_token = m.language_token_ids[i];
  if (out.language_token < 0) {
    log_printf(LOG_ERROR,
               "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
               params.language);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

// Phase 2: one window's decoder prompt: the previous text (or the initial prompt) after the
// start-of-previous token, then the start token, language, task and the no-timestamps switch.
struct WindowPrompt {
  std::vector<int32_t> tokens;
  int32_t sot_pos = 0;  // index of the start token
};

int build_window_prompt(const RunState& st, const PromptSetup& ps, const TaskSetup& task,
                        const std::vector<std::vector<int32_t>>& history, bool conditioning,
                        bool first_window, WindowPrompt& out) {
  const WhisperHParams& hp = st.hp;
  const transcribe_whisper_run_ext& ext = st.ext;
  std::vector<int32_t>& prompt = out.tokens;
  prompt.clear();
  if (conditioning && !history.empty() && ps.sop >= 0) {
    prompt.push_back(ps.sop);
    if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS)
      prompt.insert(prompt.end(), ps.prompt.begin(), ps.prompt.end());
    std::vector<int32_t> prev;
    for (const auto& list : history) {
      size_t len = list.size();
      if (len > 2 && list[len - 2] >= st.ts_begin && list[len - 2] < st.n_vocab) len -= 1;
      prev.insert(prev.end(), list.begin(), list.begin() + static_cast<long>(len));
    }
    const size_t keep = std::min(prev.size(), static_cast<size_t>(std::max(ps.cap, 0)));
    prompt.insert(prompt.end(), prev.end() - static_cast<long>(keep), prev.end());
  } else if (!ps.prompt.empty() && ps.sop >= 0 &&
             (first_window || ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS)) {
    prompt.push_back(ps.sop);
    prompt.insert(prompt.end(), ps.prompt.begin(), ps.prompt.end());
  }
  out.sot_pos = static_cast<int32_t>(prompt.size());
  prompt.push_back(hp.decoder_start_token_id);
  if (task.multilingual) {
    prompt.push_back(task.language_token);
    prompt.push_back(task.task_token);
  }
  if (!st.want_ts) prompt.push_back(hp.no_timestamps_token_id);
  if (static_cast<int64_t>(prompt.size()) >= st.n_ctx) {
    log_printf(LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
               static_cast<int>(prompt.size()), static_cast<long long>(st.n_ctx));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

// Phase 3: the cross-attention cache: (re)made when its shape or type no longer fits, then the
// encoder output's cross keys and values computed into it, once per window.
int fill_cross_cache(RunState& st, int32_t t_enc) {
  WhisperSession& s = st.s;
  const WhisperModel& m = st.m;
  const WhisperHParams& hp = st.hp;
  int32_t kv_type = 0;
  if (s.flash_attn == 2) {
    kv_type = 1;
  } else if (s.flash_attn == 0) {
    kv_type = (!m.weights.dec.empty() && m.weights.dec[0].self_q_w->type == GGML_TYPE_F32) ? 0 : 1;
  }
  if (s.kv.buffer == nullptr || s.kv.n_seq != 1 || s.kv.n_ctx != st.n_ctx || s.kv.n_cross != t_enc ||
      (s.kv.self_k != nullptr && static_cast<int32_t>(s.kv.self_k->type) != kv_type)) {
    s.step.g = StepGraph{};  // the step graph reads and writes the old cache
    if (!kv_cache_init(s.kv, m.backend.primary, st.n_ctx, t_enc, hp.dec_d_model, hp.dec_n_layers, kv_type)) {
      log_printf(LOG_ERROR, "whisper run: KV cache init failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  const int64_t c0 = now_us();
  if (!ensure_compute_ctx(s, kCrossScratchBytes)) {
    log_printf(LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CrossGraph cg = build_cross_kv(s.compute_ctx, m.weights, hp, s.kv, s.enc_out.tensor, t_enc);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int64_t c1 = now_us();
  if (!family::alloc_graph(s.sched, cg.graph, "whisper run: alloc_graph failed (cross_kv)"))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int64_t c2 = now_us();
  if (family::compute_graph(s.sched, cg.graph, [&](int status) {
        log_printf(LOG_ERROR, "whisper run: cross_kv compute failed (%d)", status);
      }) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_BACKEND;
  s.perf.cross_build.add(c1 - c0);
  s.perf.cross_alloc.add(c2 - c1);
  s.perf.cross_compute.add(now_us() - c2);
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// What the temperature loop settled on for one window.
struct WindowDecode {
  Attempt chosen;
  float no_speech = 0.0f;
  bool silent = false;
  int32_t temperature_index = 0;
};

// Phase 4: the temperature loop: attempts at rising temperatures until one is neither too
// repetitive (compression ratio) nor too unlikely (average log-probability); a window whose
// attempt is unlikely and probably without speech is silent.
int decode_window(RunState& st, const WindowPrompt& prompt, int32_t t_enc, const std::vector<float>& temps,
                  bool first_window, bool dump_on, WindowDecode& out) {
  const transcribe_whisper_run_ext& ext = st.ext;
  for (size_t ti = 0; ti < temps.size(); ++ti) {
    Attempt a;
    const int rc = run_attempt(st, prompt.tokens, prompt.sot_pos, t_enc, temps[ti], ti == 0,
                               first_window && ti == 0 && dump_on, out.no_speech, a);
    if (rc != TRANSCRIBE_OK) return rc;
    if (perf_debug())
      log_printf(LOG_DEBUG,
                 "[whisper-perf] attempt %zu at temperature %.1f: %d tokens, compression ratio %.2f, average "
                 "log-probability %.2f, no-speech %.2f",
                 ti, static_cast<double>(temps[ti]), a.count, static_cast<double>(a.cr),
                 static_cast<double>(a.avg), static_cast<double>(out.no_speech));
    out.chosen = std::move(a);
    out.temperature_index = static_cast<int32_t>(ti);
    if (out.chosen.avg < ext.logprob_threshold && out.no_speech > ext.no_speech_threshold) {
      out.silent = true;
      break;
    }
    const bool fallback = out.chosen.avg < ext.logprob_threshold || std::isnan(out.chosen.avg) ||
                          out.chosen.cr > ext.compression_ratio_threshold;
    if (!fallback) break;
  }
  if (out.silent) {
    out.chosen.tokens.clear();
    out.chosen.text_tokens.clear();
  } else if (out.chosen.truncated) {
    st.truncated = true;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &kWhisperOps)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<WhisperSession&>(*session);
  const auto& m = static_cast<const WhisperModel&>(*session->model);
  int rc = family::check_run(session, samples, n_samples,
                             m.backend.primary != nullptr && !m.backend.backends.empty());
  if (rc != TRANSCRIBE_OK) return rc;
  RunState st(s, m);
  const bool dump_on = dump_init() && dump_enabled();
  s.perf = WhisperPerf{};
  s.chunks = 0;
  const WhisperHParams& hp = m.hparams;
  st.n_vocab = hp.vocab_size;
  st.eot = m.tok.eos_id >= 0 ? m.tok.eos_id : kEndOfTextFallback;
  st.no_ts = hp.no_timestamps_token_id;
  st.ts_begin = hp.no_timestamps_token_id + 1;
  st.n_ctx = hp.max_target_positions;
  const int32_t win_frames = hp.fe.nb_max_frames >= 1 ? hp.fe.nb_max_frames : kWindowFrames;
  const int32_t M = hp.num_mel_bins;

  int32_t n_frames = 0;
  rc = compute_mel(s, m, samples, n_samples, n_frames);
  if (rc != TRANSCRIBE_OK) return rc;

  if (params.timestamps == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  st.want_ts =
      params.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO || params.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
  TaskSetup task;
  rc = resolve_task_and_language(m, params, task);
  if (rc != TRANSCRIBE_OK) return rc;

  reset_result(s);
  s.chunk_traces.clear();
  rc = transcribe_ext_check(params.ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND, sizeof(transcribe_whisper_run_ext));
  if (rc != TRANSCRIBE_OK) return rc;
  if (params.ext != nullptr) {
    st.ext = *reinterpret_cast<const transcribe_whisper_run_ext*>(params.ext);
  } else {
    transcribe_whisper_run_ext_init(&st.ext);
  }
  const transcribe_whisper_run_ext& ext = st.ext;
  st.rng.seed(ext.seed != 0 ? ext.seed : seed_sampler());

  PromptSetup ps;
  rc = prepare_prompt(m, ext, ps);
  if (rc != TRANSCRIBE_OK) return rc;
  std::vector<std::vector<int32_t>> history;
  if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !ps.prompt.empty())
    history.push_back(ps.prompt);
  bool conditioning = ext.condition_on_prev_tokens;
  st.max_initial = max_initial_index(ext);
  const std::vector<float> temps = temperature_list(ext);

  // Only a window cut short by the end of the mel is copied and padded with zeros; a whole window is
  // read where it lies in the frame-major mel (a short utterance is one such window: its copy cost a
  // fresh megabyte every run).
  std::vector<float> window;
  int32_t seek = 0;
  bool first_window = true;
  while (seek < n_frames) {
    if (s.should_abort()) return aborted(st, true);
    s.chunks += 1;
    const int32_t frames = std::min(win_frames, n_frames - seek);
    const float* window_mel = s.mel.data() + static_cast<size_t>(seek) * static_cast<size_t>(M);
    if (frames < win_frames) {
      window.assign(static_cast<size_t>(win_frames) * static_cast<size_t>(M), 0.0f);
      std::memcpy(window.data(), window_mel,
                  sizeof(float) * static_cast<size_t>(frames) * static_cast<size_t>(M));
      window_mel = window.data();
    }
    int32_t t_enc = 0;
    // The cache of the last window or run is kept while the encoder runs: the scheduler keeps the
    // encoder's activations for the whole run, so the decode holds both at once anyway, and a cache
    // made anew took its megabytes of fresh pages (their faults and zeroing, milliseconds on a busy
    // machine) every run. Its rows past a step's position are hidden by the mask, whatever they hold.
    const int64_t enc_t0 = now_us();
    rc = encode(s, m, window_mel, M, win_frames, first_window && dump_on, t_enc);
    if (rc != TRANSCRIBE_OK) return rc;
    if (first_window) {
      s.encode_us = now_us() - enc_t0;
      st.decode_start_us = now_us();
      st.first_encoded = true;
    }
    if (first_window && task.language_token < 0 && task.multilingual && !task.language_given &&
        !m.language_token_ids.empty()) {
      rc = detect_language(st, t_enc);
      if (rc != TRANSCRIBE_OK) return rc;
      for (size_t i = 0; i < m.language_codes.size(); ++i)
        if (m.language_codes[i] == st.detected) task.language_token = m.language_token_ids[i];
    }
    if (task.multilingual && task.language_token < 0) {
      log_printf(LOG_ERROR, "whisper run: could not resolve a decoder language token");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    WindowPrompt prompt;
    rc = build_window_prompt(st, ps, task, history, conditioning, first_window, prompt);
    if (rc != TRANSCRIBE_OK) return rc;
    rc = fill_cross_cache(st, t_enc);
    if (rc != TRANSCRIBE_OK) return rc;
    WindowDecode d;
    rc = decode_window(st, prompt, t_enc, temps, first_window, dump_on, d);
    if (rc == TRANSCRIBE_ERR_ABORTED) return aborted(st, true);
    if (rc != TRANSCRIBE_OK) return rc;

    transcribe_whisper_chunk_trace tr;
    transcribe_whisper_chunk_trace_init(&tr);
    tr.start_ms = static_cast<int64_t>(seek) * kFrameMs;
    tr.end_ms = static_cast<int64_t>(seek + frames) * kFrameMs;
    tr.temperature = d.chosen.temperature;
    tr.compression_ratio = d.chosen.cr;
    tr.avg_logprob = d.chosen.avg;
    tr.no_speech_prob = d.no_speech;
    tr.skipped = d.silent;
    tr.fallback_index = d.temperature_index;
    s.chunk_traces.push_back(tr);
    conditioning = d.chosen.temperature < kConditioningMaxTemperature ? ext.condition_on_prev_tokens : false;
    SplitResult split = split_segments(d.chosen.tokens, m.tok, static_cast<int64_t>(seek) * kFrameMs, frames,
                                       st.want_ts, st.ts_begin, st.n_vocab, st.eot);
    for (auto& seg : split.segments) s.segments.push_back(std::move(seg));
    if (!d.silent)
      for (auto& list : split.token_lists) history.push_back(std::move(list));
    st.all_text.insert(st.all_text.end(), d.chosen.text_tokens.begin(), d.chosen.text_tokens.end());
    st.all_tokens.insert(st.all_tokens.end(), d.chosen.tokens.begin(), d.chosen.tokens.end());
    seek += (d.silent || split.advance < 1) ? frames : split.advance;
    first_window = false;
  }
  publish_run_result(st);
  if (st.truncated) {
    log_printf(LOG_WARN,
               "whisper run: the decoder hit its token limit before the end of the text; the text is cut");
    return TRANSCRIBE_ERR_TRUNCATED;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
