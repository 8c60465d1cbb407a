// The library's two listings over a large library in a temporary data folder: 500 recordings (with
// transcripts, and an export for every fifth) and 200 video clips of recordings elsewhere, and 5,000
// screenshots in 500 dictations. The first listing of each (nothing cached yet) is timed on its own
// and printed; the benchmark loops then give the warm times. Prints the times; asserts nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/capture/png.h"
#include "app/clipboard/store.h"
#include "app/history/history_manager.h"
#include "app/library/recordings.h"
#include "app/library/screenshots.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "Recording-%Y-%m-%d-at-%H.%M.%S", &local);
  return buf;
}

struct Fixture {
  fs::path dir;
  std::shared_ptr<pravik::history::HistoryManager> history;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "pravik-bench-library-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    const fs::path data = dir / "data";
    const fs::path sample = dir / "sample.mp4";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=10:duration=1 -pix_fmt yuv420p "
        "-c:v libx264 -preset ultrafast '" +
        sample.string() + "' </dev/null";
    if (std::system(make.c_str()) != 0) std::abort();
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < 500; ++i) {
      const std::string s = stamp(now - i * 600);
      fs::create_directories(data / "videos");
      fs::copy_file(sample, data / "videos" / (s + ".mp4"));
      write(data / "videos" / (s + ".transcript.txt"),
            "[0:00.0] Recording number " + std::to_string(i) + ".");
      if (i % 5 == 0) fs::copy_file(sample, data / "videos" / (s + "-styled.mp4"));
    }
    pravik::clipboard::ClipStore store(data);
    if (!store.prepare().ok()) std::abort();
    for (int i = 0; i < 200; ++i) {
      const fs::path f = dir / "elsewhere" / ("talk-" + std::to_string(i) + ".mp4");
      fs::create_directories(f.parent_path());
      fs::copy_file(sample, f);
      write(dir / "elsewhere" / ("talk-" + std::to_string(i) + ".transcript.txt"), "[0:00.0] A talk.");
      pravik::clipboard::NewClip c;
      c.kind = pravik::clipboard::ClipKind::video;
      c.file_paths = {f.string()};
      c.copied_at = now - i;
      c.content_key = f.string();
      if (!store.add(c).ok()) std::abort();
    }
    pravik::history::HistoryOptions o;
    o.data_dir = data;
    o.emit = [](const pravik::history::HistoryUpdatePayload&) -> pravik::Status { return {}; };
    o.load_settings = [] {
      pravik::settings::AppSettings s;
      s.recording_retention_period = pravik::settings::RecordingRetentionPeriod::never;
      return s;
    };
    auto m = pravik::history::HistoryManager::create(o);
    if (!m) std::abort();
    history = *m;
    pravik::capture::Rgba img{64, 40, std::vector<std::uint8_t>(64 * 40 * 4, 128)};
    for (int d = 0; d < 500; ++d) {
      const std::string name = "vakro-" + std::to_string(1700000000 + d);
      write(history->recordings_dir() / (name + ".wav"), "RIFF");
      if (!history->save_history_entry(name + ".wav", "Look [Screenshot 1] here", false)) std::abort();
      for (int n = 1; n <= 10; ++n) {
        img.pixels[0] = std::uint8_t(d);
        img.pixels[1] = std::uint8_t(n);
        write(data / "stories" / name / (std::to_string(n) + ".png"), *pravik::capture::encode_png(img));
      }
    }
    pravik::library::LibraryEnv e;
    e.data_dir = [data]() -> std::optional<fs::path> { return data; };
    e.video_settings = [] { return pravik::recording::VideoSettings{}; };
    e.recording_supported = [] { return true; };
    e.videos_folder = [this]() -> std::optional<fs::path> { return dir / "Videos"; };
    pravik::library::set_library_env(std::move(e));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  pravik::Result<std::vector<pravik::library::Screenshot>> screenshots() {
    return pravik::library::list_screenshots(
        dir / "data",
        [this](std::optional<std::int64_t> c, std::uint64_t l) { return history->list_history_page(c, l); });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class F>
void first_time(const char* what, F run) {
  auto start = std::chrono::steady_clock::now();
  const std::size_t n = run();
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s, first call (nothing cached): %.1f ms for %zu items\n", what, ms, n);
}

void BM_RecordingsList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pravik::library::list_recordings());
}
BENCHMARK(BM_RecordingsList)->Unit(benchmark::kMillisecond);

void BM_ScreenshotsList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture().screenshots());
}
BENCHMARK(BM_ScreenshotsList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fixture();
  first_time("recordings_list (500 recordings, 100 exports, 200 clips)",
             [] { return pravik::library::list_recordings().items.size(); });
  first_time("screenshots_list (5,000 screenshots)", [] { return fixture().screenshots()->size(); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
