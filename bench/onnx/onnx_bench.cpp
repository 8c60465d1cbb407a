// For each ONNX family's test model (written by tools/onnx_models into the build folder, or the
// folder given as the first argument): the real-time factor of a 10 s recording, the share of that
// time spent outside ONNX Runtime's session runs (features, decoding, copies), and the resident
// memory before loading, while loaded and after unloading, over a few load cycles.
//   bench_onnx [MODELS_DIR] [--runs N]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "onnx/family.h"

using namespace pravik::onnx;
namespace fs = std::filesystem;

namespace {

// 16-bit mono PCM samples of a WAV file as floats; the "data" chunk is found by walking the chunks.
std::vector<float> read_wav(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t len;
    std::memcpy(&len, &b[at + 4], 4);
    if (std::memcmp(&b[at], "data", 4) == 0) {
      std::vector<float> out;
      for (std::size_t i = at + 8; i + 1 < b.size() && i < at + 8 + len; i += 2) {
        std::int16_t v;
        std::memcpy(&v, &b[i], 2);
        out.push_back(float(v) / 32768.f);
      }
      return out;
    }
    at += 8 + len + (len & 1);
  }
  return {};
}

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * 4096.0 / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(PRAVIK_BINARY_DIR) / "onnx_models";
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      dir = argv[i];
    }
  }
  const std::vector<float> audio = read_wav(dir / "ten_seconds.wav");
  if (audio.empty()) {
    std::fprintf(stderr, "bench_onnx: no ten_seconds.wav in %s (run tools/onnx_models/make_onnx_models.py)\n",
                 dir.c_str());
    return 1;
  }
  const double seconds = double(audio.size()) / 16000.0;
  struct Item {
    OnnxFamily family;
    const char* folder;
  };
  const Item items[] = {{OnnxFamily::Parakeet, "parakeet"},
                        {OnnxFamily::GigaAM, "gigaam"},
                        {OnnxFamily::SenseVoice, "sense_voice"},
                        {OnnxFamily::Canary, "canary"},
                        {OnnxFamily::Cohere, "cohere"},
                        {OnnxFamily::Moonshine, "moonshine"},
                        {OnnxFamily::MoonshineStreaming, "moonshine_streaming"}};
  std::printf("%.1f s of audio, best of %d runs\n", seconds, runs);
  std::printf("%-22s %10s %10s %12s %10s %10s %10s %10s\n", "family", "best ms", "rtf", "outside ORT",
              "rss MB", "loaded MB", "unload MB", "cycle 5 MB");
  for (const Item& it : items) {
    const double before = rss_mb();
    auto engine = load_onnx_model(it.family, dir / it.folder);
    if (!engine) {
      std::printf("%-22s load failed: %s\n", it.folder, engine.error().display().c_str());
      continue;
    }
    (void)(*engine)->transcribe(audio, {});  // warm-up: first-run allocations
    double best = 1e300, best_outside = 0;
    for (int r = 0; r < runs; ++r) {
      const std::uint64_t ort0 = session_run_nanoseconds();
      const auto t0 = std::chrono::steady_clock::now();
      auto res = (*engine)->transcribe(audio, {});
      const double wall = double((std::chrono::steady_clock::now() - t0).count());
      const double ort = double(session_run_nanoseconds() - ort0);
      if (!res) {
        std::printf("%-22s run failed: %s\n", it.folder, res.error().display().c_str());
        break;
      }
      if (wall < best) {
        best = wall;
        best_outside = wall > 0 ? (wall - ort) / wall : 0;
      }
    }
    const double loaded = rss_mb();
    engine->reset();
    const double unloaded = rss_mb();
    // Load, run and unload a few more times: memory must come back each time.
    double cycle = unloaded;
    for (int c = 0; c < 4; ++c) {
      auto again = load_onnx_model(it.family, dir / it.folder);
      if (again) (void)(*again)->transcribe(audio, {});
      again = OnnxModelError::other("unloaded");
      cycle = rss_mb();
    }
    std::printf("%-22s %10.2f %10.4f %11.1f%% %10.1f %10.1f %10.1f %10.1f\n", it.folder, best / 1e6,
                best / 1e9 / seconds, best_outside * 100.0, before, loaded, unloaded, cycle);
  }
  std::printf(
      "rtf = processing time / audio time; outside ORT = share of that time spent in features, "
      "decoding and copies rather than in session runs.\n");
  return 0;
}
