// Mel front end on 30 s of speech-like audio (and, for Whisper, on 10 s of it padded with zeros to
// the 30 s window, as a dictation is), on one core and on the default thread count, and the Kaldi
// filter-bank front end. After the usual table each run is printed once more as a
// multiple of real time (seconds of audio per second of compute).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/kaldi_fbank.h"
#include "blocks/mel_frontend.h"

namespace {

using transcribe::blocks::KaldiFbank;
using transcribe::blocks::KaldiFbankSettings;
using transcribe::blocks::MelFrontend;
using transcribe::blocks::MelFrontendConfig;

constexpr int64_t kSamples = 30 * 16000;

// A voiced buzz with a wandering pitch and a little noise: energy in every band, like speech.
std::vector<float> thirty_seconds() {
  std::vector<float> x(kSamples);
  uint32_t seed = 12345;
  double phase = 0.0;
  for (int64_t i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    phase += 2.0 * M_PI * (120.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 16000.0;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    x[static_cast<size_t>(i)] =
        static_cast<float>(0.2 * v * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t)) + noise);
  }
  return x;
}

// `seconds` of the buzz, then zeros up to 30 s: a short utterance padded to Whisper's window.
void run_mel(benchmark::State& state, const MelFrontendConfig& config, double seconds = 30.0) {
  std::vector<float> x = thirty_seconds();
  std::fill(x.begin() + static_cast<int64_t>(seconds * 16000), x.end(), 0.0f);
  MelFrontend fe(config);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (fe.compute(x.data(), kSamples, out, mels, frames, threads) != 0)
      state.SkipWithError("compute failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void mel_power_of_two(benchmark::State& state) {
  run_mel(state, MelFrontendConfig{});
}

MelFrontendConfig whisper_config() {
  MelFrontendConfig c;
  c.num_mels = 80;
  c.n_fft = 400;
  c.win_length = 400;
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  c.normalize = "per_utterance";
  return c;
}

void mel_whisper(benchmark::State& state) {
  run_mel(state, whisper_config());
}

void mel_whisper_ten_seconds_padded(benchmark::State& state) {
  run_mel(state, whisper_config(), 10.0);
}

void kaldi_fbank(benchmark::State& state) {
  const std::vector<float> x = thirty_seconds();
  KaldiFbankSettings s;
  s.lfr_m = 7;
  s.lfr_n = 6;
  s.out_width = 560;
  KaldiFbank fb(s);
  std::vector<float> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fb.compute(x.data(), kSamples, out));
  }
  state.counters["x_realtime"] =
      benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(mel_power_of_two)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mel_whisper)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mel_whisper_ten_seconds_padded)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(kaldi_fbank)->Unit(benchmark::kMillisecond)->UseRealTime();

class RealTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      lines_.push_back(run.benchmark_name() + ": " + std::to_string(static_cast<long long>(30.0 / seconds)) +
                       "x real time for 30 s of audio");
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string& line : lines_) std::printf("%s\n", line.c_str());
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
