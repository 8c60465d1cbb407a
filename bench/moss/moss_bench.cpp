// Moss speed at about the released size, printed and never asserted.
//   bench_moss [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/moss/make_moss_bench_model.py writes into the build folder; 1 and 4 threads)
// The model has the encoder, adaptor and decoder widths, vocabulary and 30 s chunks of about the
// released size, with fewer layers (see tools/moss/moss_ref.py). A 10 s input (the test recording repeated)
// is transcribed whole; with random weights the greedy decode runs to the generation budget (2 x 125 audio
// tokens + 128), the worst case. Then one decode step alone, beside the time it takes the same threads just
// to read every weight a step touches once: a step is bound by that read when the two are close.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../speech_bench.h"
#include "core/threads.h"
#include "moss.h"

using pravik::bench::errors_only;
using pravik::bench::now_s;
using pravik::bench::read_f32;
using pravik::bench::read_seconds;

namespace ms = transcribe::moss;

namespace {

// Bytes of the weights one decode step reads: every decoder layer, the output norm and the tied head.
size_t step_weight_bytes(const ms::MossModel& m) {
  size_t n = ggml_nbytes(m.weights.token_embd) + ggml_nbytes(m.weights.output_norm);
  for (const ms::DecoderLayer& l : m.weights.dec)
    for (const ggml_tensor* t :
         {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.q_norm, l.k_norm, l.gate_up, l.down})
      n += ggml_nbytes(t);
  return n;
}

// Median seconds of one step over a 1024-position window, through the session's cache.
double step_seconds(ms::MossSession& s, const ms::MossModel& m, int threads) {
  const int n_kv = 1024, pos = 300;
  if (ms::new_compute_ctx(s, 8) != 0 || ms::ensure_scheduler(s, m) != 0) return -1.0;
  ms::StepGraph g = ms::build_step(s.compute_ctx, m.weights, m.hparams, s.kv, n_kv, s.decoder_use_flash);
  if (g.graph == nullptr) return -1.0;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return -1.0;
  transcribe::set_backend_threads(s.sched, threads);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int j = 0; j <= pos; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  const int32_t tok = 100, position = pos;
  const int64_t row = pos;
  ggml_backend_tensor_set(g.input_id, &tok, 0, sizeof tok);
  ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
  ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  std::vector<double> times;
  for (int r = 0; r < 12; ++r) {
    const double t0 = now_s();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return -1.0;
    int32_t id = 0;
    ggml_backend_tensor_get(g.argmax, &id, 0, sizeof id);
    times.push_back(now_s() - t0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/moss_fixtures/";
  const std::string path = argc > 1 ? argv[1] : dir + "bench-q8.gguf";
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {1, 4};
  const std::vector<float> speech = read_f32(dir + "speech.f32");
  if (speech.empty()) {
    std::fprintf(stderr, "bench_moss: run the moss tests first (they write %sspeech.f32)\n", dir.c_str());
    return 1;
  }
  constexpr int kSamples = 160000;  // 10 s
  std::vector<float> audio(kSamples);
  for (int i = 0; i < kSamples; ++i)
    audio[static_cast<size_t>(i)] = speech[static_cast<size_t>(i) % speech.size()];

  transcribe_log_set(&errors_only, nullptr);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) {
    std::fprintf(stderr,
                 "bench_moss: cannot load %s (write it with tools/moss/make_moss_bench_model.py --out %s)\n",
                 path.c_str(), path.c_str());
    return 1;
  }
  const auto& m = *static_cast<const ms::MossModel*>(model);
  const ms::Hparams& hp = m.hparams;
  const size_t weight_bytes = step_weight_bytes(m);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    auto& s = *static_cast<ms::MossSession*>(session);
    const double t0 = now_s();
    const int rc = transcribe_run(session, audio.data(), kSamples, &rp);
    const double t = now_s() - t0;
    const int t_enc = static_cast<int>(s.audio_embd.size()) / hp.hidden_size;
    std::printf(
        "moss (%d of 24 encoder layers of %d, %d of 28 decoder layers of %d, vocabulary %d), 10 s input, %d "
        "thread(s): status %d, %.1f ms (mel %.1f ms, encoder and adaptor %.1f ms, prefill + %d-token decode "
        "%.1f ms), real-time factor %.4f\n",
        hp.enc_n_layers, hp.enc_d_model, hp.dec_n_layers, hp.hidden_size, hp.vocab_size, n, rc, t * 1e3,
        static_cast<double>(s.mel_us) / 1e3, static_cast<double>(s.encode_us) / 1e3,
        ms::generation_budget(t_enc), static_cast<double>(s.decode_us) / 1e3, t / 10.0);
    const double step = step_seconds(s, m, n);
    const double read = read_seconds(weight_bytes, n);
    std::printf(
        "  one decode step: %.2f ms; reading its %.1f MB of weights once: %.2f ms (%.1f GB/s); step / read = "
        "%.2f\n",
        step * 1e3, static_cast<double>(weight_bytes) / 1e6, read * 1e3,
        static_cast<double>(weight_bytes) / read / 1e9, step / read);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
