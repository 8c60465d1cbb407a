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
  return bench::run_audio_lm_bench<fn::FunAsrNanoModel, fn::FunAsrNanoSession>(
      argc, argv,
      {dir, "real-q8.gguf", "bench_funasr_nano", "funasr_nano",
       "tools/funasr_nano/make_funasr_nano_bench_model.py", 2},
      [](const fn::FunAsrNanoModel&, const fn::FunAsrNanoSession&, int n, const bench::RunTimes& run) {
        std::printf(
            "funasr_nano (50+20 SAN-M blocks, 28-layer decoder), 10 s input, %d thread(s): %.1f ms (features "
            "%.1f ms, encoder + adaptor %.1f ms, prefill + decode %.1f ms, status %d), real-time factor "
            "%.4f\n",
            n, run.seconds * 1e3, run.mel_ms, run.encode_ms, run.decode_ms, run.status, run.seconds / 10.0);
      });
}
