// Voxtral speed at the released widths, printed and never asserted.
//   bench_voxtral [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/voxtral/make_voxtral_bench_model.py writes into the build folder; 1 and 4 threads)
// The default model has the released widths and vocabulary with 2 of the 32 encoder and 2 of the 30
// decoder layers; `--geometry real` writes the whole released model (about 5 GB at eight bits). A 10 s
// input (the test recording repeated) is transcribed whole; with random weights the greedy decode runs
// to its budget, the worst case. Then one decode step (token 100 at position 300 of a 1024-position
// window) beside the time the same threads take just to read every weight a step touches once: a step
// is bound by that read when the two are close. For a model cut down from the released depth, the
// read at the released depth is extrapolated per layer and printed as such.
#include <ggml-backend.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../audio_lm_bench.h"
#include "voxtral.h"

namespace bench = pravik::bench;
namespace vx = transcribe::voxtral;

namespace {

constexpr int kRealEncoderLayers = 32;
constexpr int kRealDecoderLayers = 30;

size_t layer_bytes(const vx::DecoderLayer& l) {
  size_t n = 0;
  // The step multiplies with the packed gate and up matrix when the model has one.
  for (const ggml_tensor* t : {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.down}) n += ggml_nbytes(t);
  if (l.gate_up != nullptr) return n + ggml_nbytes(l.gate_up);
  return n + ggml_nbytes(l.gate) + ggml_nbytes(l.up);
}

// Bytes of the weights one decode step reads: every decoder layer, the output norm and the head (the
// token's embedding row is left out: one row).
size_t step_weight_bytes(const vx::VoxtralModel& m, int layers) {
  const size_t n = ggml_nbytes(m.weights.output) + ggml_nbytes(m.weights.output_norm);
  return n + static_cast<size_t>(layers) * layer_bytes(m.weights.dec_layers[0]);
}

// The time of one step at n_kv positions, through the session's cache.
bench::StepTime step_seconds(vx::VoxtralSession& s, const vx::VoxtralModel& m, int threads) {
  const int n_kv = 1024;
  if (!vx::reset_compute_ctx(s, 16)) return {};
  vx::StepGraph g = vx::build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, n_kv, s.flash_decoder);
  if (g.graph == nullptr || !vx::ensure_sched(s, m)) return {};
  return bench::median_step_seconds(s.sched, g, n_kv, 300, threads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/voxtral_fixtures/";
  return bench::run_audio_lm_bench<vx::VoxtralModel, vx::VoxtralSession>(
      argc, argv,
      {dir, "bench-q8.gguf", "bench_voxtral", "voxtral", "tools/voxtral/make_voxtral_bench_model.py", 1},
      [](const vx::VoxtralModel& m, vx::VoxtralSession& s, int n, const bench::RunTimes& run) {
        const vx::Hparams& hp = m.hparams;
        std::printf(
            "voxtral (%d of %d encoder layers, %d of %d decoder layers of %d, vocabulary %d), 10 s input, "
            "%d thread(s): status %d, %.1f ms (mel %.1f ms, encoder and projector %.1f ms, prefill and "
            "decode %.1f ms), real-time factor %.4f\n",
            hp.enc_n_layers, kRealEncoderLayers, hp.dec_n_layers, kRealDecoderLayers, hp.dec_hidden_size,
            hp.vocab_size, n, run.status, run.seconds * 1e3, run.mel_ms, run.encode_ms, run.decode_ms,
            run.seconds / 10.0);
        const double gbps =
            bench::print_step_against_read(step_seconds(s, m, n), step_weight_bytes(m, hp.dec_n_layers), n);
        if (hp.dec_n_layers < kRealDecoderLayers)
          bench::print_released_read(step_weight_bytes(m, kRealDecoderLayers), gbps);
      });
}
