// Parakeet speed, printed and never asserted.
//   bench_parakeet MODEL.gguf [threads ...] [--multitalker]
// MODEL is a parakeet GGUF; tools/parakeet/make_parakeet_fixtures.py --geometry 110m --head tdt
// --model-out FILE writes one with random weights at the published 110M geometry (17 blocks of 512).
// For each thread count: the best of three transcriptions of 10 s of speech (the test sentence
// repeated), split into features, encoder and decoder, and the real-time factor. A model that
// streams (make_parakeet_fixtures.py ... --cache-aware) is also fed the same 10 s in 160 ms pieces,
// as a live preview does: the stream's real-time factor and its slowest feed. With --multitalker
// (a model from make_parakeet_fixtures.py ... --cache-aware --multitalker, which embeds a diarizer)
// the 10 s are also transcribed with diarization on, every speaker the diarizer finds on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "transcribe.h"

namespace {

std::vector<float> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + i, 2);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// The decoder's own account of its last run (steps, tokens, where the time went), from its debug line.
std::string last_decoder_line;

void quiet(int level, const char* text, void*) {
  if (level == 3) std::fprintf(stderr, "%s\n", text);
  if (level == 4 && std::strncmp(text, "decoder", 7) == 0) last_decoder_line = text;
}

// The PyTorch reference's decoder over the same work (frames, predictor and joint steps of the run
// just timed) at the same thread count, printed after the library's.
void torch_decoder(const char* variant, const std::string& line, int threads) {
#ifdef PARAKEET_BENCH_PYTHON
  int iters = 0, tokens = 0, frames = 0;
  const char* head = std::strstr(line.c_str(), "(rnnt)") != nullptr ? "rnnt" : "tdt";
  const char* counts = std::strstr(line.c_str(), ": ");
  if (counts == nullptr ||
      std::sscanf(counts, ": %d iters, %d tokens, T_enc=%d", &iters, &tokens, &frames) != 3)
    return;
  const std::string v = variant != nullptr ? variant : "";
  const char* geometry = v.find("110m") != std::string::npos ? "110m" : "600m";
  const std::string cmd = std::string(PARAKEET_BENCH_PYTHON) + " " + PRAVIK_SOURCE_DIR +
                          "/tools/parakeet/time_decoder.py --geometry " + geometry + " --head " + head +
                          " --frames " + std::to_string(frames) + " --preds " + std::to_string(tokens + 1) +
                          " --joints " + std::to_string(iters) + " " + std::to_string(threads);
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_parakeet: the PyTorch timing failed\n");
#else
  (void)variant;
  (void)line;
  (void)threads;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_parakeet MODEL.gguf [threads ...]\n");
    return 2;
  }
  transcribe_log_set(quiet, nullptr);
  const std::vector<float> speech =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  std::vector<float> audio;
  while (!speech.empty() && audio.size() < 160000) audio.insert(audio.end(), speech.begin(), speech.end());
  audio.resize(160000);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* model = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  if (transcribe_model_load_file(argv[1], &lp, &model) != TRANSCRIBE_OK) {
    std::fprintf(stderr, "bench_parakeet: %s does not load\n", argv[1]);
    return 1;
  }
  const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("model %s (%s), load %.2f s, audio 10.00 s\n", argv[1], transcribe_model_variant_string(model),
              load_s);
  std::vector<int> threads;
  bool multitalker = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--multitalker") == 0)
      multitalker = true;
    else
      threads.push_back(std::atoi(argv[i]));
  }
  if (threads.empty()) threads = {1, 4, 8};
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    double best = 1e30;
    transcribe_timings best_t{};
    std::string best_decoder;
    for (int rep = 0; rep < 3; ++rep) {
      const auto a = std::chrono::steady_clock::now();
      if (transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp) != TRANSCRIBE_OK)
        return 1;
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
      if (s < best) {
        best = s;
        transcribe_timings_init(&best_t);
        transcribe_get_timings(session, &best_t);
        best_decoder = last_decoder_line;
      }
    }
    std::printf(
        "threads %2d: total %7.1f ms  features %6.1f ms  encoder %7.1f ms  decoder %6.1f ms  RTF %.3f\n", n,
        best * 1000.0, static_cast<double>(best_t.mel_ms), static_cast<double>(best_t.encode_ms),
        static_cast<double>(best_t.decode_ms), best / 10.0);
    if (!best_decoder.empty()) {
      std::printf("threads %2d: %s\n", n, best_decoder.c_str());
      std::fflush(stdout);
      torch_decoder(transcribe_model_variant_string(model), best_decoder, n);
    }
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    if (transcribe_model_get_capabilities(model, &caps) == TRANSCRIBE_OK && caps.streaming) {
      double best_stream = 1e30, slowest = 0.0;
      for (int rep = 0; rep < 3; ++rep) {
        if (transcribe_stream_begin(session, nullptr, nullptr) != TRANSCRIBE_OK) return 1;
        double worst = 0.0;
        const auto a = std::chrono::steady_clock::now();
        for (size_t pos = 0; pos < audio.size(); pos += 2560) {
          const int count = static_cast<int>(std::min<size_t>(2560, audio.size() - pos));
          const auto f = std::chrono::steady_clock::now();
          if (transcribe_stream_feed(session, audio.data() + pos, count, nullptr) != TRANSCRIBE_OK) return 1;
          worst =
              std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - f).count());
        }
        if (transcribe_stream_finalize(session, nullptr) != TRANSCRIBE_OK) return 1;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        if (s < best_stream) {
          best_stream = s;
          slowest = worst;
        }
      }
      std::printf("threads %2d: stream in 160 ms feeds: total %7.1f ms  slowest feed %6.1f ms  RTF %.3f\n", n,
                  best_stream * 1000.0, slowest * 1000.0, best_stream / 10.0);
    }
    if (multitalker) {
      transcribe_run_params mp = rp;
      mp.diarize = 2;
      double best_mt = 1e30;
      transcribe_timings mt{};
      int speakers = 0;
      for (int rep = 0; rep < 3; ++rep) {
        const auto a = std::chrono::steady_clock::now();
        if (transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &mp) != TRANSCRIBE_OK)
          return 1;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        if (s < best_mt) {
          best_mt = s;
          transcribe_timings_init(&mt);
          transcribe_get_timings(session, &mt);
          speakers = transcribe_n_speaker_segments(session);
        }
      }
      std::printf(
          "threads %2d: multi-talker: total %7.1f ms  features %6.1f ms  diarizer+encoders %7.1f ms  "
          "decoders %6.1f "
          "ms  speaker turns %d  RTF %.3f\n",
          n, best_mt * 1000.0, static_cast<double>(mt.mel_ms), static_cast<double>(mt.encode_ms),
          static_cast<double>(mt.decode_ms), speakers, best_mt / 10.0);
    }
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
