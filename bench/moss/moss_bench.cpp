// Moss speed at about the released size, printed and never asserted.
//   bench_moss [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/moss/make_moss_bench_model.py writes into the build folder; 1 and 4 threads)
// The model has the encoder, adaptor and decoder widths, vocabulary and 30 s chunks of about the
// released size, with fewer layers (see tools/moss/moss_ref.py). A 10 s input (the test recording repeated)
// is transcribed whole; with random weights the greedy decode runs to the generation budget (2 x 125 audio
// tokens + 128), the worst case. Then one decode step alone, beside the time it takes the same threads just
// to read every weight a step touches once: a step is bound by that read when the two are close.
#include <ggml-backend.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../audio_lm_bench.h"
#include "moss.h"

namespace bench = pravik::bench;
namespace ms = transcribe::moss;

namespace {

// The time of one step over a 1024-position window, through the session's cache.
bench::StepTime step_seconds(ms::MossSession& s, const ms::MossModel& m, int threads) {
  const int n_kv = 1024, pos = 300;
  if (ms::new_compute_ctx(s, 8) != 0 || ms::ensure_scheduler(s, m) != 0) return {};
  ms::StepGraph g = ms::build_step(s.compute_ctx, m.weights, m.hparams, s.kv, n_kv, s.decoder_use_flash);
  if (g.graph == nullptr) return {};
  return bench::median_step_seconds(s.sched, g, n_kv, pos, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/moss_fixtures/";
  return bench::run_audio_lm_bench<ms::MossModel, ms::MossSession>(
      argc, argv, {dir, "bench-q8.gguf", "bench_moss", "moss", "tools/moss/make_moss_bench_model.py", 1},
      [](const ms::MossModel& m, ms::MossSession& s, int n, const bench::RunTimes& run) {
        const ms::Hparams& hp = m.hparams;
        const int t_enc = static_cast<int>(s.audio_embd.size()) / hp.hidden_size;
        std::printf(
            "moss (%d of 24 encoder layers of %d, %d of 28 decoder layers of %d, vocabulary %d), 10 s input, "
            "%d thread(s): status %d, %.1f ms (mel %.1f ms, encoder and adaptor %.1f ms, prefill + %d-token "
            "decode %.1f ms), real-time factor %.4f\n",
            hp.enc_n_layers, hp.enc_d_model, hp.dec_n_layers, hp.hidden_size, hp.vocab_size, n, run.status,
            run.seconds * 1e3, run.mel_ms, run.encode_ms, ms::generation_budget(t_enc), run.decode_ms,
            run.seconds / 10.0);
        bench::print_step_against_read(step_seconds(s, m, n), bench::tied_decoder_step_bytes(m), n);
      });
}
