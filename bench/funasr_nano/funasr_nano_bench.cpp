// Fun-ASR-Nano speed at the published geometry, printed and never asserted.
//   bench_funasr_nano [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/funasr_nano/make_funasr_nano_bench_model.py writes into the build folder; 1 and 4 threads)
// A 10 s input (the test recording repeated) is transcribed whole; with random weights the greedy
// decode runs to the generation budget (256 tokens), the worst case.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../speech_bench.h"
#include "funasr_nano.h"

using pravik::bench::errors_only;
using pravik::bench::now_s;
using pravik::bench::read_f32;

namespace fn = transcribe::funasr_nano;

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/funasr_nano_fixtures/";
  const std::string path = argc > 1 ? argv[1] : dir + "real-q8.gguf";
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {1, 4};
  const std::vector<float> speech = read_f32(dir + "speech.f32");
  if (speech.empty()) {
    std::fprintf(stderr, "bench_funasr_nano: run the funasr_nano tests first (they write %sspeech.f32)\n",
                 dir.c_str());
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
    std::fprintf(
        stderr,
        "bench_funasr_nano: cannot load %s (write it with tools/funasr_nano/make_funasr_nano_bench_model.py "
        "--out %s)\n",
        path.c_str(), path.c_str());
    return 1;
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    const auto& s = *static_cast<const fn::FunAsrNanoSession*>(session);
    double best = 1e30, fe = 0, enc = 0, dec = 0;
    int status = 0;
    for (int r = 0; r < 2; ++r) {
      const double t0 = now_s();
      status = transcribe_run(session, audio.data(), kSamples, &rp);
      const double t = now_s() - t0;
      if (t < best) {
        best = t;
        fe = static_cast<double>(s.mel_us) / 1e3;
        enc = static_cast<double>(s.encode_us) / 1e3;
        dec = static_cast<double>(s.decode_us) / 1e3;
      }
    }
    std::printf(
        "funasr_nano (50+20 SAN-M blocks, 28-layer decoder), 10 s input, %d thread(s): %.1f ms (features "
        "%.1f ms, "
        "encoder + adaptor %.1f ms, prefill + decode %.1f ms, status %d), real-time factor %.4f\n",
        n, best * 1e3, fe, enc, dec, status, best / 10.0);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
