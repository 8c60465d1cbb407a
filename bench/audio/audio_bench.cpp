// How much of real time the recorder worker spends per stage: converting 50 ms drain chunks to
// 16 kHz frames, metering levels, and one detector decision per frame. Numbers are printed, never
// asserted; a stage must stay far below real time so the ring never fills.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include "app/audio/resampler.h"
#include "app/audio/vad/builtin.h"
#include "app/audio/vad/silero.h"
#include "app/audio/visualizer.h"

namespace {

std::vector<float> tone(size_t n, double rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * i / rate) +
                              0.1 * std::sin(2 * M_PI * 1800.0 * i / rate));
  return v;
}

void BM_Resample48kChunk(benchmark::State& state) {
  auto r = pravik::audio::FrameResampler::create(static_cast<uint32_t>(state.range(0)), 480);
  auto chunk = tone(static_cast<size_t>(state.range(0)) / 20, static_cast<double>(state.range(0)));  // 50 ms
  size_t frames = 0;
  for (auto _ : state) (*r)->push(chunk, [&](std::span<const float>) { ++frames; });
  benchmark::DoNotOptimize(frames);
  state.counters["x_realtime"] =
      benchmark::Counter(0.05 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kChunk)->Arg(44100)->Arg(48000)->Arg(96000);

void BM_LevelMeter48k(benchmark::State& state) {
  pravik::audio::AudioVisualizer v(48000);
  auto chunk = tone(2400, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(v.feed(chunk));
  state.counters["x_realtime"] =
      benchmark::Counter(0.05 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LevelMeter48k);

void BM_BuiltinVadFrame(benchmark::State& state) {
  pravik::audio::vad::BuiltinVad vad;
  auto frame = tone(256, 16000);
  for (auto _ : state) benchmark::DoNotOptimize(vad.is_voice(frame));
  state.counters["x_realtime"] =
      benchmark::Counter(0.016 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuiltinVadFrame);

void BM_SileroVadFrame(benchmark::State& state) {
  auto model = std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources/models/silero_vad_v4.onnx";
  auto vad = pravik::audio::vad::SileroVad::load(model);
  if (!vad) {
    state.SkipWithError("the Silero model is missing; run scripts/fetch-deps");
    return;
  }
  const size_t n = (*vad)->frame_samples();
  auto frame = tone(n, 16000);
  for (auto _ : state) benchmark::DoNotOptimize((*vad)->is_voice(frame));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(n) / 16000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SileroVadFrame);

}  // namespace
