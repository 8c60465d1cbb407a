// The paste panel's answer (`clipboard_panel_data`) over a clipboard history of 10,000 clips of
// every kind: the list as it opens, a three-letter search, and a search within one tab. Each answer
// reads the list, the counts per kind and the totals, on connections of their own, as the command
// does. Prints the times (the aim is under 30 ms); asserts nothing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/clipboard/service.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::shared_ptr<pravik::clipboard::ClipboardService> service;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "pravik-bench-clipboard-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    service =
        std::make_shared<pravik::clipboard::ClipboardService>(dir, pravik::clipboard::ClipboardDesktop{});
    if (!service->store().prepare()) std::abort();
    sqlite3* db = nullptr;
    sqlite3_open((dir / "history.db").c_str(), &db);
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO clips (kind, text, preview, source_app, source_name, copied_at, pinned, size_bytes, "
        "content_key) SELECT "
        "CASE i % 8 WHEN 0 THEN 'text' WHEN 1 THEN 'link' WHEN 2 THEN 'code' WHEN 3 THEN 'color' "
        "WHEN 4 THEN 'image' WHEN 5 THEN 'files' WHEN 6 THEN 'video' ELSE 'dictation' END, "
        "'copied text number ' || i || ' about the quarterly plan, a meeting with Priya and some more "
        "words so that it is as long as a paragraph people copy', "
        "'copied text number ' || i || ' about the quarterly plan', "
        "'org.example.App' || (i % 20), 'App ' || (i % 20), 1800000000 - i * 60, i % 500 = 0, "
        "CASE i % 8 WHEN 4 THEN 120000 ELSE 0 END, 'k' || i FROM n";
    if (sqlite3_exec(db, fill, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PanelOpens(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto d = f.service->panel_data("", std::nullopt, std::nullopt);
    if (!d || d->clips.size() != 200) std::abort();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PanelOpens)->Unit(benchmark::kMillisecond);

void BM_ThreeLetterSearch(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto d = f.service->panel_data("pri", std::nullopt, std::nullopt);
    if (!d || d->clips.empty()) std::abort();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ThreeLetterSearch)->Unit(benchmark::kMillisecond);

void BM_RareSearchInOneTab(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto d = f.service->panel_data("9999", pravik::clipboard::ClipKind::video, std::nullopt);
    if (!d) std::abort();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RareSearchInOneTab)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
