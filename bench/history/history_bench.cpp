// One page of 50 entries from a history of 100,000, read as the Dictation page reads it: the first
// page, a page from the middle by cursor, and the last page. Each read opens its own connection, as
// every history operation does. Prints the times; asserts nothing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/history/history_manager.h"

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kEntries = 100'000;

struct Fixture {
  fs::path dir;
  std::shared_ptr<pravik::history::HistoryManager> history;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "pravik-bench-history-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    pravik::history::HistoryOptions options;
    options.data_dir = dir;
    options.emit = [](const pravik::history::HistoryUpdatePayload&) -> pravik::Status { return {}; };
    auto made = pravik::history::HistoryManager::create(options);
    if (!made) std::abort();
    history = *made;
    sqlite3* db = nullptr;
    sqlite3_open(history->database_path().c_str(), &db);
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_process_requested) SELECT 'vakro-' || (1700000000 + i) || '.wav', 1700000000 + i, i % 50 = 0, "
        "'January  5, 2026 -  3:07PM', 'a dictation of a few sentences that the user said, number ' || i "
        "|| ', with some more words to make it as long as a real one usually is', 0 FROM n";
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

void page_at(benchmark::State& state, std::optional<std::int64_t> cursor) {
  auto& f = fixture();
  for (auto _ : state) {
    auto page = f.history->list_history_page(cursor, 50);
    if (!page || page->entries.size() != 50) state.SkipWithError("the page did not come back whole");
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPage(benchmark::State& state) {
  page_at(state, std::nullopt);
}
void BM_MiddlePage(benchmark::State& state) {
  page_at(state, kEntries / 2);
}
void BM_LastPage(benchmark::State& state) {
  page_at(state, 51);
}

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiddlePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("A page of 50 entries from a history of %lld (aim: under 5 ms each)\n",
              static_cast<long long>(kEntries));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
