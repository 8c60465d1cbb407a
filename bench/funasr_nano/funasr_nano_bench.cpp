// Fun-ASR-Nano speed at the published geometry, printed and never asserted.
//   bench_funasr_nano [model.gguf] [threads ...]   (default: the Q8_0 model that
//   tools/funasr_nano/make_funasr_nano_bench_model.py writes into the build folder; 1 and 4 threads)
// A 10 s input (the test recording repeated) is transcribed whole; with random weights the greedy
// decode runs to the generation budget (256 tokens), the worst case.
#include <cstdio>
#include <string>
#include <vector>

#include "../audio_lm_bench.h"
#include "funasr_nano.h"

namespace bench = pravik::bench;
namespace fn = transcribe::funasr_nano;

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/funasr_nano_fixtures/";
  const std::string path = argc > 1 ? argv[1] : dir + "real-q8.gguf";
  const std::vector<int> threads = bench::thread_counts(argc, argv);
  const std::vector<float> audio = bench::ten_seconds_of_speech(dir, "bench_funasr_nano", "funasr_nano");
  if (audio.empty()) return 1;
  transcribe_model* model =
      bench::load_bench_model(path, "bench_funasr_nano", "tools/funasr_nano/make_funasr_nano_bench_model.py");
  if (model == nullptr) return 1;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    const auto& s = *static_cast<const fn::FunAsrNanoSession*>(session);
    const bench::RunTimes run = bench::time_runs(session, s, audio, rp, 2);
    std::printf(
        "funasr_nano (50+20 SAN-M blocks, 28-layer decoder), 10 s input, %d thread(s): %.1f ms (features "
        "%.1f ms, encoder + adaptor %.1f ms, prefill + decode %.1f ms, status %d), real-time factor %.4f\n",
        n, run.seconds * 1e3, run.mel_ms, run.encode_ms, run.decode_ms, run.status, run.seconds / 10.0);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
