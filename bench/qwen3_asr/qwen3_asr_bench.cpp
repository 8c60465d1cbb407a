// Qwen3-ASR speed at the published 0.6B geometry, printed and never asserted.
//   bench_qwen3_asr [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/qwen3_asr/make_qwen3_asr_bench_model.py writes into the build folder; 1 and 4 threads)
// A 10 s input (the test recording repeated) is transcribed whole; with random weights the greedy
// decode runs to the generation budget (256 tokens), the worst case. Then one decode step alone,
// beside the time it takes the same threads just to read every weight a step touches once: a step
// is bound by that read when the two are close.
#include <ggml-backend.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../audio_lm_bench.h"
#include "qwen3_asr.h"

namespace bench = pravik::bench;
namespace qa = transcribe::qwen3_asr;

namespace {

// The time of one step at n_kv positions, through the session's cache.
bench::StepTime step_seconds(qa::QwenAsrSession& s, const qa::QwenAsrModel& m, int threads) {
  const int n_kv = 1024;
  if (!qa::reset_compute_ctx(s, 8)) return {};
  qa::StepGraph g = qa::build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, n_kv, s.dec_flash);
  if (g.graph == nullptr || !qa::ensure_sched(s, m)) return {};
  return bench::median_step_seconds(s.sched, g, n_kv, 300, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/qwen3_asr_fixtures/";
  return bench::run_audio_lm_bench<qa::QwenAsrModel, qa::QwenAsrSession>(
      argc, argv,
      {dir, "real-q8.gguf", "bench_qwen3_asr", "Qwen3-ASR", "tools/qwen3_asr/make_qwen3_asr_bench_model.py",
       2},
      [](const qa::QwenAsrModel& m, qa::QwenAsrSession& s, int n, const bench::RunTimes& run) {
        std::printf(
            "qwen3_asr 0.6B, 10 s input, %d thread(s): %.1f ms (mel %.1f ms, encoder %.1f ms, prefill + "
            "256-token decode %.1f ms), real-time factor %.4f\n",
            n, run.seconds * 1e3, run.mel_ms, run.encode_ms, run.decode_ms, run.seconds / 10.0);
        bench::print_step_against_read(step_seconds(s, m, n), bench::tied_decoder_step_bytes(m), n);
      });
}
