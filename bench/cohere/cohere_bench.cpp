// Cohere speed at about the published 2B size, printed and never asserted.
//   bench_cohere MODEL.gguf [threads ...]   (default 4 threads)
// The model comes from tools/cohere/make_cohere_fixtures.py --geometry real --model-out MODEL.gguf
// (random F16 weights, about 4 GB). A 10 s input (the test recording repeated) is transcribed
// whole: front end, encoder, cross keys and values, prompt and greedy decode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../speech_bench.h"
#include "transcribe.h"

using pravik::bench::errors_only;
using pravik::bench::now_s;
using pravik::bench::read_pcm16_wav;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_cohere MODEL.gguf [threads ...]\n");
    return 2;
  }
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {4};
  const std::vector<float> speech =
      read_pcm16_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  if (speech.empty()) return 1;
  constexpr int kSamples = 160000;  // 10 s
  std::vector<float> audio(kSamples);
  for (int i = 0; i < kSamples; ++i)
    audio[static_cast<size_t>(i)] = speech[static_cast<size_t>(i) % speech.size()];

  transcribe_log_set(&errors_only, nullptr);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  const double t_load = now_s();
  if (transcribe_model_load_file(argv[1], &lp, &model) != 0) {
    std::fprintf(stderr, "bench_cohere: cannot load %s\n", argv[1]);
    return 1;
  }
  std::printf("load: %.2f s\n", now_s() - t_load);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    const double t0 = now_s();
    const int rc = transcribe_run(session, audio.data(), kSamples, &rp);
    const double t = now_s() - t0;
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    transcribe_get_timings(session, &tm);
    std::printf(
        "threads %d: status %d, %.2f s for 10 s of audio, RTF %.3f (front end %.0f ms, encoder %.0f ms, "
        "decode %.0f ms, %zu characters)\n",
        n, rc, t, t / 10.0, static_cast<double>(tm.mel_ms), static_cast<double>(tm.encode_ms),
        static_cast<double>(tm.decode_ms), std::strlen(transcribe_full_text(session)));
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
