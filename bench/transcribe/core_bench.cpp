// Costs of the core's per-step work: merging a stream hypothesis into committed and pending text
// (it runs after every fed chunk, so it must stay small next to decoding), and the parallel loop's
// start-up cost per call. Numbers are printed, never asserted.
#include <benchmark/benchmark.h>

#include <string>

#include "core/model.h"
#include "core/session.h"
#include "core/threads.h"

namespace {

// One stream of `words` words, fed one word at a time with the agreement rule of three.
void BM_StreamMergeAgreement(benchmark::State& state) {
  const int words = static_cast<int>(state.range(0));
  transcribe_model model;
  for (auto _ : state) {
    transcribe_session s(&model);
    s.has_result = true;
    std::string text;
    for (int i = 0; i < words; ++i) {
      text += (i ? " word" : "word") + std::to_string(i);
      s.text = text;
      benchmark::DoNotOptimize(transcribe::stream_merge_text(s, false));
    }
    benchmark::DoNotOptimize(transcribe::stream_merge_text(s, true));
  }
  state.SetItemsProcessed(state.iterations() * words);
}
BENCHMARK(BM_StreamMergeAgreement)->Arg(50)->Arg(500)->Arg(2000);

void BM_ParallelForStartup(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(transcribe::parallel_for(threads, threads, [](int) { return true; }));
  }
}
BENCHMARK(BM_ParallelForStartup)->Arg(1)->Arg(4)->Arg(8);

}  // namespace
