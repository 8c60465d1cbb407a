// Realtime Voxtral speed at the released widths, printed and never asserted.
//   bench_voxtral_realtime [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/voxtral_realtime/make_voxtral_realtime_bench_model.py writes into the build folder; 1 and 4
//   threads)
// The default model has the released widths and vocabulary with 2 of the 32 encoder and 2 of the 26
// decoder layers (the whole model does not fit a shared test machine); the numbers for the whole
// depth are extrapolated per layer and printed as such. A 10 s input (the test recording repeated)
// is transcribed whole, streamed a second at a time and in 160 ms pieces; with random weights decoding runs
// to the last audio token, the worst case. Then one decode step alone, beside the time the same threads take
// just to read every weight a step touches once: a step is bound by that read when the two are close.
#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../audio_lm_bench.h"
#include "voxtral_realtime.h"

namespace bench = pravik::bench;
using pravik::bench::now_s;

namespace vr = transcribe::voxtral_realtime;

namespace {

constexpr int kRealEncoderLayers = 32;
constexpr int kRealDecoderLayers = 26;

size_t layer_bytes(const vr::DecoderLayer& l) {
  size_t n = 0;
  for (const ggml_tensor* t : {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.gate_up, l.down})
    n += ggml_nbytes(t);
  return n;
}

// Bytes of the weights one decode step reads: every decoder layer, the output norm and the tied head.
size_t step_weight_bytes(const vr::Model& m, int layers) {
  size_t n = ggml_nbytes(m.weights.token_embd) + ggml_nbytes(m.weights.output_norm);
  return n + static_cast<size_t>(layers) * layer_bytes(m.weights.dec_layers[0]);
}

// The time of one step at n_kv positions (the audio tokens of a 10 s clip), through the
// session's cache and delay scale.
bench::StepTime step_seconds(vr::Session& s, const vr::Model& m, int threads) {
  const int n_kv = 200, pos = 150;
  if (vr::compute_ada_scale(s, m, m.hparams.default_num_delay_tokens) != 0 || !vr::reset_compute_ctx(s, 16))
    return {};
  vr::StepGraph g =
      vr::build_decoder_step(s.compute_ctx, m.weights, m.hparams, s.kv, s.ada_scale, n_kv, s.flash_decoder);
  if (g.graph == nullptr || !vr::ensure_sched(s, m)) return {};
  const std::vector<float> audio(static_cast<size_t>(m.hparams.dec_hidden_size), 0.1f);
  return bench::median_step_seconds(s.sched, g, n_kv, pos, threads, [&] {
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/voxtral_realtime_fixtures/";
  const std::string path = argc > 1 ? argv[1] : dir + "bench-q8.gguf";
  const std::vector<int> threads = bench::thread_counts(argc, argv);
  const std::vector<float> audio =
      bench::ten_seconds_of_speech(dir, "bench_voxtral_realtime", "voxtral_realtime");
  if (audio.empty()) return 1;
  constexpr int kSamples = bench::kTenSecondSamples;
  transcribe_model* model = bench::load_bench_model(
      path, "bench_voxtral_realtime", "tools/voxtral_realtime/make_voxtral_realtime_bench_model.py");
  if (model == nullptr) return 1;
  const auto& m = *static_cast<const vr::Model*>(model);
  const int enc_layers = m.hparams.enc_n_layers, dec_layers = m.hparams.dec_n_layers;
  std::printf(
      "voxtral_realtime: %d encoder and %d decoder layers of widths %d and %d (released: %d and %d)\n",
      enc_layers, dec_layers, m.hparams.enc_d_model, m.hparams.dec_hidden_size, kRealEncoderLayers,
      kRealDecoderLayers);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    auto& s = *static_cast<vr::Session*>(session);
    const bench::RunTimes run = bench::time_runs(session, s, audio, rp, 2);
    const double best = run.seconds, mel = run.mel_ms, enc = run.encode_ms, dec = run.decode_ms;
    const size_t tokens = s.generated.size();
    // The encoder and decoder phases scale with their layer counts; the front end does not.
    const double full = mel + enc * kRealEncoderLayers / enc_layers + dec * kRealDecoderLayers / dec_layers;
    std::printf(
        "  10 s input, %d thread(s), whole clip: %.1f ms (mel %.1f, encoder %.1f, decode of %zu tokens "
        "%.1f), "
        "real-time factor %.4f; at the released depth about %.0f ms, real-time factor %.3f\n",
        n, best * 1e3, mel, enc, tokens, dec, best / 10.0, full, full / 1e4);
    // Fed as a live preview feeds it: a second at a time, then in 160 ms pieces (with the slowest
    // feed, which must stay below the piece's length for the preview to keep up).
    for (const int piece : {16000, 2560}) {
      const double t0 = now_s();
      double slowest = 0;
      transcribe_stream_begin(session, &rp, nullptr);
      for (int at = 0; at < kSamples; at += piece) {
        const double f0 = now_s();
        transcribe_stream_feed(session, audio.data() + at, std::min(piece, kSamples - at), nullptr);
        slowest = std::max(slowest, now_s() - f0);
      }
      transcribe_stream_finalize(session, nullptr);
      const double streamed = now_s() - t0;
      std::printf("  streamed in %d ms pieces: %.1f ms, slowest feed %.1f ms, real-time factor %.4f\n",
                  piece / 16, streamed * 1e3, slowest * 1e3, streamed / 10.0);
      transcribe_stream_reset(session);
    }
    const double gbps =
        bench::print_step_against_read(step_seconds(s, m, n), step_weight_bytes(m, dec_layers), n);
    bench::print_released_read(step_weight_bytes(m, kRealDecoderLayers), gbps);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
