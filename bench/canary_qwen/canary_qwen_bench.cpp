// canary_qwen speed at the released widths, printed and never asserted.
//   bench_canary_qwen [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/canary_qwen/make_canary_qwen_bench_model.py writes into the build folder; 1 and 4 threads)
// The model keeps every width of the released one (a FastConformer of 1024, a decoder of 2048 with
// the 151936-token vocabulary) with fewer layers. A 10 s input (the test recording repeated) is
// transcribed whole; with random weights the greedy decode runs to the generation budget (256
// tokens), the worst case. Then one decode step alone, beside the time the same threads take just
// to read every weight a step touches once: a step is bound by that read when the two are close.
#include <ggml-backend.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../audio_lm_bench.h"
#include "blocks/audio_lm_run.h"
#include "canary_qwen.h"

namespace bench = pravik::bench;
namespace cq = transcribe::canary_qwen;

namespace {

// The time of one step over a 1024-position window, through the session's cache.
bench::StepTime step_seconds(cq::CanaryQwenSession& s, const cq::CanaryQwenModel& m, int threads) {
  const int n_kv = 1024;
  if (cq::reset_compute_ctx(s, 16) != 0) return {};
  cq::StepGraph g = cq::build_decoder_step(s.compute_ctx, m.weights, m.hparams, s.kv, n_kv, s.dec_flash);
  if (g.graph == nullptr || !transcribe::blocks::audio_lm::ensure_sched(s.sched, m.backends.backends))
    return {};
  return bench::median_step_seconds(s.sched, g, n_kv, 300, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/canary_qwen_fixtures/";
  return bench::run_audio_lm_bench<cq::CanaryQwenModel, cq::CanaryQwenSession>(
      argc, argv,
      {dir, "bench-q8.gguf", "bench_canary_qwen", "canary_qwen",
       "tools/canary_qwen/make_canary_qwen_bench_model.py", 2},
      [](const cq::CanaryQwenModel& m, cq::CanaryQwenSession& s, int n, const bench::RunTimes& run) {
        std::printf(
            "canary_qwen (%zu conformer blocks of %d, %zu decoder layers of %d), 10 s input, %d thread(s): "
            "%.1f ms (mel %.1f ms, encoder %.1f ms, prefill + 256-token decode %.1f ms), real-time factor "
            "%.4f\n",
            m.weights.enc.size(), m.hparams.enc_d_model, m.weights.dec.size(), m.hparams.dec_hidden, n,
            run.seconds * 1e3, run.mel_ms, run.encode_ms, run.decode_ms, run.seconds / 10.0);
        bench::print_step_against_read(step_seconds(s, m, n), bench::tied_decoder_step_bytes(m), n);
      });
}
