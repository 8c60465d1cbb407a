// The steps of the encode-then-decode-on-the-host run shape.
#include "family/host_decode.h"

#include <string>

#include "core/threads.h"
#include "family/run.h"

namespace transcribe::family {

bool fresh_context(transcribe_session& s, const GraphPlace& how) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{how.context_bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx != nullptr) return true;
  if (how.name_context)
    log_printf(LOG_ERROR, "%s: %s compute context allocation failed%s", how.who, how.what, how.advice);
  else
    log_printf(LOG_ERROR, "%s: compute context allocation failed%s", how.who, how.advice);
  return false;
}

bool batch_features(int n, int workers, const float* const* samples, const int* counts,
                    const std::function<bool(int i)>& features) {
  return parallel_for(n, workers, [&](int i) {
    if (samples[i] == nullptr || counts[i] < 1) return false;
    return features(i);
  });
}

int run_each_alone(transcribe_session& s, const float* const* samples, const int* counts, int n,
                   const transcribe_run_params& params, RunFn run, EachAlone keep) {
  SerialBatch how;
  how.run = run;
  how.snapshot_failures = keep.snapshot_failures;
  how.before = [&s] {
    reset_result(s);
    s.mel_us = s.encode_us = s.decode_us = 0;
  };
  return run_serially(s, samples, counts, n, params, how);
}

void host_decode_result(transcribe_session& s, const blocks::Tokenizer& tok, const std::vector<int32_t>& ids,
                        const std::vector<int32_t>& frames, const FrameTimes& times) {
  s.raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));
  s.text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  s.has_result = true;
  s.tokens.clear();
  s.tokens.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    TokenResult t;
    t.id = ids[i];
    t.text = tok.token_text(ids[i]);
    std::tie(t.t0_ms, t.t1_ms) = times(frames[i]);
    t.word = -1;
    s.tokens.push_back(std::move(t));
  }
}

}  // namespace transcribe::family
