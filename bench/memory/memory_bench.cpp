// The memory one transcription of a WAV file takes, as the engine counts it, for a model of any
// family: the model file's size, the engine's weight buffers, the most its other buffers (the
// graphs' activations, the scheduler's rooms and the caches) held at once, the most those and the
// kernels' rooms (weights converted for a product, attention's packed keys) held at once, and this process's
// resident memory before loading, after loading and at its peak. bench/memory/run.sh sets these
// beside the resident peak of the program's own headless run over the same file.
//   bench_memory MODEL.gguf WAV [threads]   (threads: 0, the default, lets the library choose, as
//   the program does)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../speech_bench.h"
#include "internal.h"
#include "transcribe.h"

using pravik::bench::errors_only;
using pravik::bench::read_pcm16_wav;
using pravik::bench::resident_bytes;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_memory MODEL.gguf WAV [threads]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::vector<float> audio = read_pcm16_wav(argv[2]);
  if (audio.empty()) {
    std::fprintf(stderr, "no samples in %s\n", argv[2]);
    return 2;
  }
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  transcribe_log_set(errors_only, nullptr);

  double rss_start = 0.0, rss_loaded = 0.0, rss_end = 0.0, peak = 0.0;
  resident_bytes(&rss_start, &peak);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    return 1;
  }
  resident_bytes(&rss_loaded, &peak);
  // A buffer counts as other until it is marked as weights, so the load's own pass through it is
  // left out of the run's figure.
  tensor_internal::reset_buffer_peak();
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  int rc = transcribe_session_init(model, &sp, &session);
  if (rc == 0) {
    rc = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
    transcribe_session_free(session);
  }
  resident_bytes(&rss_end, &peak);
  const tensor_internal::BufferTotals b = tensor_internal::buffer_totals();
  std::error_code ec;
  const auto file = std::filesystem::file_size(path, ec);
  // One key=value a line, in bytes, for the script; a run cut by the token budget (status 18) is
  // still a whole run.
  std::printf(
      "status=%d\nfile=%llu\nweights=%zu\nactivations=%zu\nwith_rooms=%zu\nrss_start=%.0f\nrss_loaded=%."
      "0f\npeak=%.0f\n",
      rc, static_cast<unsigned long long>(ec ? 0 : file), b.weights, b.other_peak, b.with_rooms_peak,
      rss_start, rss_loaded, peak);
  transcribe_model_free(model);
  return rc == 0 || rc == 18 ? 0 : 1;
}
