// Speed of the trained small models of the decoder families, printed and never asserted.
//   bench_trained_decoders [model ...] [--threads N] [--runs N]   (default: every trained model in
//   tests/fixtures/trained, by its name without .gguf; 1 thread; 5 runs)
// The input is 10 s of held-out speech (the held-out clips one after another, cut at 10 s), so the
// decode runs as long as a real transcript of that much speech, not to a cap. A model that streams
// is also timed as a stream fed the same audio in pieces of 160 ms, finalize included.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../speech_bench.h"
#include "transcribe.h"

using pravik::bench::errors_only;
using pravik::bench::now_s;
using pravik::bench::read_pcm16_wav;
using pravik::bench::settle;

int main(int argc, char** argv) {
  const std::string fixtures = std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/";
  std::vector<std::string> families;
  int threads = 1, runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      families.push_back(argv[i]);
  }
  if (families.empty()) {
    for (const auto& e : std::filesystem::directory_iterator(fixtures + "trained"))
      if (e.path().extension() == ".gguf") families.push_back(e.path().stem().string());
    std::sort(families.begin(), families.end());
  }

  constexpr size_t kSamples = 160000;  // 10 s
  std::vector<float> audio;
  std::ifstream list(fixtures + "speech_heldout/texts.tsv");
  for (std::string line; audio.size() < kSamples && std::getline(list, line);) {
    const std::vector<float> clip =
        read_pcm16_wav(fixtures + "speech_heldout/" + line.substr(0, line.find('\t')));
    audio.insert(audio.end(), clip.begin(), clip.end());
  }
  if (audio.size() < kSamples) {
    std::fprintf(stderr, "bench_trained_decoders: the held-out clips hold less than 10 s\n");
    return 1;
  }
  audio.resize(kSamples);

  transcribe_log_set(&errors_only, nullptr);
  for (const std::string& family : families) {
    const std::string path = fixtures + "trained/" + family + ".gguf";
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) {
      std::fprintf(stderr, "bench_trained_decoders: cannot load %s\n", path.c_str());
      return 1;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    transcribe_run(session, audio.data(), static_cast<int>(kSamples), &rp);  // warm-up
    std::vector<double> times;
    transcribe_timings best{};
    for (int r = 0; r < runs; ++r) {
      settle();
      const double t0 = now_s();
      transcribe_run(session, audio.data(), static_cast<int>(kSamples), &rp);
      times.push_back(now_s() - t0);
      if (times.back() <= *std::min_element(times.begin(), times.end())) {
        transcribe_timings_init(&best);
        transcribe_get_timings(session, &best);
      }
    }
    std::sort(times.begin(), times.end());
    const char* text = transcribe_full_text(session);
    const size_t words =
        text == nullptr ? 0 : static_cast<size_t>(std::count(text, text + std::strlen(text), ' ') + 1);
    std::printf(
        "%s trained, 10 s of speech, %d thread(s): best %.1f ms, median %.1f ms, real-time factor "
        "%.4f-%.4f (%zu words); the best run's encoder %.1f ms, decoder %.1f ms\n",
        family.c_str(), threads, times.front() * 1e3, times[times.size() / 2] * 1e3, times.front() / 10.0,
        times.back() / 10.0, words, static_cast<double>(best.encode_ms), static_cast<double>(best.decode_ms));
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    if (transcribe_model_get_capabilities(model, &caps) == 0 && caps.streaming) {
      constexpr size_t kPiece = 2560;  // 160 ms
      std::vector<double> stream_times;
      for (int r = 0; r <= runs; ++r) {  // the first is a warm-up
        settle();
        const double t0 = now_s();
        if (transcribe_stream_begin(session, nullptr, nullptr) != 0) return 1;
        for (size_t pos = 0; pos < kSamples; pos += kPiece) {
          transcribe_stream_update u;
          transcribe_stream_update_init(&u);
          if (transcribe_stream_feed(session, audio.data() + pos,
                                     static_cast<int>(std::min(kPiece, kSamples - pos)), &u) != 0)
            return 1;
        }
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        if (transcribe_stream_finalize(session, &u) != 0) return 1;
        if (r > 0) stream_times.push_back(now_s() - t0);
      }
      std::sort(stream_times.begin(), stream_times.end());
      std::printf(
          "%s trained, streamed in pieces of 160 ms, %d thread(s): best %.1f ms, median %.1f ms, "
          "real-time factor %.4f-%.4f\n",
          family.c_str(), threads, stream_times.front() * 1e3, stream_times[stream_times.size() / 2] * 1e3,
          stream_times.front() / 10.0, stream_times.back() / 10.0);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  return 0;
}
