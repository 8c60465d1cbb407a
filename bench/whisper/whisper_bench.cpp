// Whisper speed at the tiny geometry, printed and never asserted.
//   bench_whisper [model.gguf]   (default: the tiny F32 test model the Whisper tests write)
// 1. The encoder over one 30 s window at 1 thread and at all cores, with its ratio to the
//    matrix-product bound: the encoder's products timed one by one with oneDNN at the same shapes
//    and thread count, in this run.
// 2. A whole 10 s greedy transcription and its real-time factor.
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "whisper.h"

namespace w = transcribe::whisper;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Gemm {
  int64_t M, N, K;  // C[M,N] = A[M,K] * B[K,N]
  int64_t repeat;
};

// The encoder's matrix products for T mel frames, width E, H heads, ffn F, L layers.
std::vector<Gemm> encoder_gemms(int64_t frames, int64_t mels, int64_t E, int64_t H, int64_t F, int64_t L) {
  const int64_t T = frames / 2, hd = E / H;
  return {
      {frames, E, 3 * mels, 1},  // conv 1 as a product over im2col columns
      {T, E, 3 * E, 1},          // conv 2
      {T, E, E, 4 * L},          // q, k, v, out
      {T, F, E, L},              // fc1
      {T, E, F, L},              // fc2
      {T, T, hd, H * L},         // scores
      {T, hd, T, H * L},         // values
  };
}

double gemm_seconds(const Gemm& g, int reps) {
  std::vector<float> a(static_cast<size_t>(g.M * g.K), 0.5f), b(static_cast<size_t>(g.K * g.N), 0.25f),
      c(static_cast<size_t>(g.M * g.N));
  dnnl_sgemm('N', 'N', g.M, g.N, g.K, 1.0f, a.data(), g.K, b.data(), g.N, 0.0f, c.data(), g.N);  // warm-up
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const double t0 = now_s();
    dnnl_sgemm('N', 'N', g.M, g.N, g.K, 1.0f, a.data(), g.K, b.data(), g.N, 0.0f, c.data(), g.N);
    best = std::min(best, now_s() - t0);
  }
  return best;
}

std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> v;
  if (!f) return v;
  f.seekg(0, std::ios::end);
  v.resize(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/whisper_fixtures/";
  const std::string path = argc > 1 ? argv[1] : dir + "tiny-f32.gguf";
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) {
    std::fprintf(stderr, "cannot load %s (run the whisper_make_fixtures test first)\n", path.c_str());
    return 1;
  }
  auto& m = *static_cast<w::WhisperModel*>(model);
  const auto& hp = m.hparams;
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int frames = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : 3000;
  std::vector<float> mel(static_cast<size_t>(frames) * hp.num_mel_bins, 0.1f);
  const auto gemms =
      encoder_gemms(frames, hp.num_mel_bins, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_n_layers);
  std::printf("whisper encoder, one %d-frame window, E=%d L=%d (%s)\n", frames, hp.enc_d_model,
              hp.enc_n_layers, path.c_str());
  for (int threads : {1, all}) {
    omp_set_num_threads(threads);
    double bound = 0.0, flops = 0.0;
    for (const Gemm& g : gemms) {
      bound += gemm_seconds(g, 3) * static_cast<double>(g.repeat);
      flops += 2.0 * g.M * g.N * g.K * static_cast<double>(g.repeat);
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    auto& s = *static_cast<w::WhisperSession*>(session);
    int32_t T = 0;
    w::encode(s, m, mel.data(), hp.num_mel_bins, frames, false, T);  // warm-up
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
      const double t0 = now_s();
      if (w::encode(s, m, mel.data(), hp.num_mel_bins, frames, false, T) != 0) {
        std::fprintf(stderr, "encoder failed\n");
        return 1;
      }
      best = std::min(best, now_s() - t0);
    }
    std::printf(
        "  %2d thread(s): encoder %8.1f ms, product bound %8.1f ms (%.1f GFLOP at %.1f GFLOP/s), ratio "
        "%.2f\n",
        threads, best * 1e3, bound * 1e3, flops * 1e-9, flops / bound * 1e-9, best / bound);
    transcribe_session_free(session);
  }

  // A 10 s greedy transcription of the test sentence, repeated to fill the time.
  std::vector<float> speech = read_f32(dir + "speech_en.f32");
  if (speech.empty()) speech.assign(16000, 0.0f);
  std::vector<float> audio(160000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = speech[i % speech.size()];
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != 0) return 1;
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  const double t0 = now_s();
  const int rc = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
  const double dt = now_s() - t0;
  transcribe_timings tm;
  transcribe_timings_init(&tm);
  transcribe_get_timings(session, &tm);
  std::printf(
      "whisper 10 s greedy transcription: %.1f ms (mel %.1f, encode %.1f, decode %.1f), status %d, "
      "real-time factor %.3f\n",
      dt * 1e3, tm.mel_ms, tm.encode_ms, tm.decode_ms, rc, dt / 10.0);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
