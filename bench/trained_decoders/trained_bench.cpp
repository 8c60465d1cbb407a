// Speed of the trained small models of the decoder families, printed and never asserted.
//   bench_trained_decoders [model ...] [--threads N] [--runs N]   (a model: a family with one trained
//   model in tests/fixtures/<family>/trained, or a file under tests/fixtures such as
//   trained/parakeet-ctc.gguf; default: every committed one; 1 thread; 5 runs)
// The input is 10 s of held-out speech (the held-out clips one after another, cut at 10 s), so the
// decode runs as long as a real transcript of that much speech, not to a cap.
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
  // A family's one trained model is <family>/trained/model.gguf; a name with a folder is a file.
  const auto model_file = [&](const std::string& name) {
    return fixtures + name + (name.find('/') == std::string::npos ? "/trained/model.gguf" : "");
  };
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
    for (const char* f : {"trained/parakeet-ctc.gguf", "trained/parakeet-tdt.gguf",
                          "trained/parakeet-rnnt.gguf", "trained/gigaam-ctc.gguf", "moonshine", "canary",
                          "cohere", "moonshine_streaming", "qwen3_asr", "voxtral_realtime"})
      if (std::filesystem::exists(model_file(f))) families.push_back(f);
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
    const std::string path = model_file(family);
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
    for (int r = 0; r < runs; ++r) {
      settle();
      const double t0 = now_s();
      transcribe_run(session, audio.data(), static_cast<int>(kSamples), &rp);
      times.push_back(now_s() - t0);
    }
    std::sort(times.begin(), times.end());
    const char* text = transcribe_full_text(session);
    const size_t words =
        text == nullptr ? 0 : static_cast<size_t>(std::count(text, text + std::strlen(text), ' ') + 1);
    std::printf(
        "%s trained, 10 s of speech, %d thread(s): best %.1f ms, median %.1f ms, real-time factor "
        "%.4f-%.4f (%zu words)\n",
        family.c_str(), threads, times.front() * 1e3, times[times.size() / 2] * 1e3, times.front() / 10.0,
        times.back() / 10.0, words);
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  return 0;
}
