// The speed of one encoder family at its released geometry (F16 matrices, random weights), printed
// and never asserted. Built once per family with BENCH_FAMILY set to the family's folder name:
//   bench_<family> [model.gguf] [threads ...]
// Without a model path the model is written once into the build folder by
// tools/<family>/make_<family>_fixtures.py --real-model. The input is 10 s of the test
// sentence repeated; each thread count prints the best of three runs and its real-time factor.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "transcribe.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The 16-bit samples of a plain PCM WAV file (the test sentence), as floats.
std::vector<float> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (size_t p = 12; p + 8 <= bytes.size();) {
    const uint32_t len = static_cast<uint8_t>(bytes[p + 4]) | static_cast<uint8_t>(bytes[p + 5]) << 8 |
                         static_cast<uint8_t>(bytes[p + 6]) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(bytes[p + 7])) << 24;
    if (std::string(bytes.data() + p, 4) == "data") {
      for (size_t i = p + 8; i + 1 < bytes.size() && i < p + 8 + len; i += 2)
        out.push_back(static_cast<float>(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                                              static_cast<uint8_t>(bytes[i + 1]) << 8)) /
                      32768.0f);
      break;
    }
    p += 8 + len + (len & 1);
  }
  return out;
}

void quiet(int level, const char* text, void*) {
  if (level <= 3 && level >= 2) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
  transcribe_log_set(quiet, nullptr);
  std::string model_path = std::string(PRAVIK_BINARY_DIR) + "/" BENCH_FAMILY "_fixtures/real-f16.gguf";
  std::vector<int> threads;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.find(".gguf") != std::string::npos)
      model_path = a;
    else
      threads.push_back(std::atoi(argv[i]));
  }
  if (!std::ifstream(model_path)) {
#ifdef BENCH_PYTHON
    std::printf("writing the released-geometry model to %s ...\n", model_path.c_str());
    std::fflush(stdout);
    const std::string cmd = std::string(BENCH_PYTHON) + " " + PRAVIK_SOURCE_DIR +
                            "/tools/" BENCH_FAMILY "/make_" BENCH_FAMILY "_fixtures.py --real-model '" +
                            model_path + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not write the model\n");
      return 1;
    }
#else
    std::fprintf(stderr,
                 "no model at %s (write one with tools/" BENCH_FAMILY "/make_" BENCH_FAMILY "_fixtures.py)\n",
                 model_path.c_str());
    return 1;
#endif
  }
  if (threads.empty()) {
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    threads = {1, std::min(8, cpus)};
    if (cpus > 8) threads.push_back(cpus);
  }

  std::vector<float> sentence =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  if (sentence.empty()) sentence.assign(16000, 0.0f);
  std::vector<float> audio;
  while (audio.size() < 160000) audio.insert(audio.end(), sentence.begin(), sentence.end());
  audio.resize(160000);

  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  const double t_load = now_s();
  if (transcribe_model_load_file(model_path.c_str(), &lp, &model) != 0) {
    std::fprintf(stderr, "could not load %s\n", model_path.c_str());
    return 1;
  }
  std::printf(BENCH_FAMILY " %s: loaded in %.2f s\n", model_path.c_str(), now_s() - t_load);
  for (const int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    double best = 1e30;
    transcribe_timings t;
    transcribe_timings_init(&t);
    for (int r = 0; r < 3; ++r) {
      const double t0 = now_s();
      // A transcript cut by the family's token budget (18) is still a whole run to time.
      const int rc = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
      if (rc != 0 && rc != 18) return 1;
      best = std::min(best, now_s() - t0);
    }
    transcribe_get_timings(session, &t);
    std::printf(
        "threads %2d: 10 s of audio in %.3f s, real-time factor %.4f (features %.1f ms, encoder %.1f ms, "
        "decode %.1f ms)\n",
        n, best, best / 10.0, static_cast<double>(t.mel_ms), static_cast<double>(t.encode_ms),
        static_cast<double>(t.decode_ms));
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
