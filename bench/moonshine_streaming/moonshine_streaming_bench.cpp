// Streaming Moonshine speed at the real geometry, printed and never asserted.
//   bench_moonshine_streaming [model.gguf] [threads ...]   (default: the tiny F16 model the family's
//   tests write; 1 and 4 threads)
// A 10 s input (the test recording repeated) is transcribed whole, then streamed in 160 ms pieces
// as the live preview feeds it (with the default re-decode interval) and finalized. With random
// weights every decode runs to its token budget: the worst case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../speech_bench.h"
#include "moonshine_streaming.h"

using pravik::bench::errors_only;
using pravik::bench::now_s;
using pravik::bench::read_f32;

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/moonshine_streaming_fixtures/";
  const std::string path = argc > 1 ? argv[1] : dir + "tiny-f16.gguf";
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {1, 4};
  const std::vector<float> speech = read_f32(dir + "speech.f32");
  if (speech.empty()) {
    std::fprintf(stderr,
                 "bench_moonshine_streaming: run the family's tests first (they write %sspeech.f32)\n",
                 dir.c_str());
    return 1;
  }
  constexpr int kSamples = 160000;  // 10 s
  constexpr int kChunk = 2560;      // 160 ms, a live preview's piece
  std::vector<float> audio(kSamples);
  for (int i = 0; i < kSamples; ++i)
    audio[static_cast<size_t>(i)] = speech[static_cast<size_t>(i) % speech.size()];

  transcribe_log_set(&errors_only, nullptr);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) {
    std::fprintf(stderr, "bench_moonshine_streaming: cannot load %s\n", path.c_str());
    return 1;
  }
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    transcribe_run(session, audio.data(), kSamples, nullptr);  // warm-up
    double best = 1e30, enc = 0, dec = 0;
    for (int r = 0; r < 3; ++r) {
      const double t0 = now_s();
      transcribe_run(session, audio.data(), kSamples, nullptr);
      const double t = now_s() - t0;
      if (t < best) {
        best = t;
        enc = static_cast<double>(session->encode_us) / 1e3;
        dec = static_cast<double>(session->decode_us) / 1e3;
      }
    }
    std::printf(
        "moonshine_streaming tiny, 10 s input, %d thread(s), one run: %.1f ms (encoder %.1f ms, adapter + "
        "decode %.1f ms, %d tokens), real-time factor %.4f\n",
        n, best * 1e3, enc, dec, transcribe_n_tokens(session), best / 10.0);

    double worst_feed = 0;
    const double t0 = now_s();
    if (transcribe_stream_begin(session, nullptr, nullptr) != 0) return 1;
    for (int off = 0; off < kSamples; off += kChunk) {
      const double f0 = now_s();
      if (transcribe_stream_feed(session, audio.data() + off, std::min(kChunk, kSamples - off), nullptr) != 0)
        return 1;
      worst_feed = std::max(worst_feed, now_s() - f0);
    }
    const double f0 = now_s();
    if (transcribe_stream_finalize(session, nullptr) != 0) return 1;
    const double fin = now_s() - f0;
    const double total = now_s() - t0;
    std::printf(
        "moonshine_streaming tiny, 10 s streamed in 160 ms pieces, %d thread(s): %.1f ms in all (slowest "
        "feed "
        "%.1f ms, finalize %.1f ms), real-time factor %.4f\n",
        n, total * 1e3, worst_feed * 1e3, fin * 1e3, total / 10.0);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
