// Voxtral decode-step speed at the released widths, printed and never asserted.
//   bench_voxtral [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/voxtral/make_voxtral_bench_model.py writes into the build folder; 1 and 4 threads)
// The default model has the released widths and vocabulary with 2 of the 30 decoder layers (the
// whole model does not fit a shared test machine). One decode step (token 100 at position 300 of a
// 1024-position window) is timed beside the time the same threads take just to read every weight a
// step touches once: a step is bound by that read when the two are close. The read at the released
// depth is extrapolated per layer and printed as such.
#include <ggml-backend.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../audio_lm_bench.h"
#include "voxtral.h"

namespace bench = pravik::bench;
namespace vx = transcribe::voxtral;

namespace {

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
  const std::string path = argc > 1 ? argv[1] : dir + "bench-q8.gguf";
  const std::vector<int> threads = bench::thread_counts(argc, argv);
  transcribe_model* model =
      bench::load_bench_model(path, "bench_voxtral", "tools/voxtral/make_voxtral_bench_model.py");
  if (model == nullptr) return 1;
  const auto& m = *static_cast<const vx::VoxtralModel*>(model);
  const int layers = m.hparams.dec_n_layers;
  std::printf("voxtral: %d decoder layers of width %d over %d tokens (released: %d layers)\n", layers,
              m.hparams.dec_hidden_size, m.hparams.vocab_size, kRealDecoderLayers);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    auto& s = *static_cast<vx::VoxtralSession*>(session);
    std::printf("  %d thread(s):\n", n);
    const double gbps =
        bench::print_step_against_read(step_seconds(s, m, n), step_weight_bytes(m, layers), n);
    bench::print_released_read(step_weight_bytes(m, kRealDecoderLayers), gbps);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
