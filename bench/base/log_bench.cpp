// How much a filtered-out log call costs on a hot path.
#include <benchmark/benchmark.h>

#include "base/log.h"

static void BM_DisabledDebugLog(benchmark::State& state) {
  pravik::log::add_sink([](pravik::log::Level l, std::string_view) { return l <= pravik::log::Level::info; },
                        [](const pravik::log::Record&) {});
  for (auto _ : state) pravik::log::debug("bench", "value {}", 42);
  pravik::log::clear_sinks();
}
BENCHMARK(BM_DisabledDebugLog);
