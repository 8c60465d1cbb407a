// The stats database survives a kill at any moment: a child process writes dictation rows and capture
// rows as fast as it can and is killed with SIGKILL at random moments, again and again; after each
// kill the file opens, passes SQLite's integrity check and every row is whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/stats/stats.h"
#include "support/temp_dir.h"

namespace pravik::stats {
namespace {

std::string integrity(const std::filesystem::path& dir) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((dir / kStatsFileName).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return "cannot open";
  }
  std::string out;
  sqlite3_exec(
      raw, "PRAGMA integrity_check",
      [](void* p, int, char** v, char**) {
        *static_cast<std::string*>(p) += v[0] ? v[0] : "";
        return 0;
      },
      &out, nullptr);
  // A row is whole when its words and audio agree with what the writer always writes together.
  sqlite3_exec(
      raw, "SELECT COUNT(*) FROM dictation_stats WHERE audio_ms != words * 100",
      [](void* p, int, char** v, char**) {
        if (std::string(v[0]) != "0") *static_cast<std::string*>(p) += " torn rows: " + std::string(v[0]);
        return 0;
      },
      &out, nullptr);
  sqlite3_close(raw);
  return out;
}

TEST(StatsKill, TheFileIsIntactAfterAKillAtAnyMoment) {
  testing::TempDir dir("kill");
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 40000);
  ASSERT_TRUE(get_dictation_stats(dir.path(), 1704888000).ok());  // the file exists before the first kill
  uint64_t last_rows = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (uint64_t i = 1;; ++i) {
        // 1600 samples per word: audio_ms is always words * 100.
        const uint64_t words = 1 + i % 9;
        std::string text;
        for (uint64_t w = 0; w < words; ++w) text += "word ";
        (void)record_dictation_stats(dir.path(), text, words * 1600, 1704888000 + int64_t(i));
        (void)record_capture_count(dir.path(), i % 2 == 0, 1704888000 + int64_t(i));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(integrity(dir.path()), "ok") << "after round " << round;
    auto stats = get_dictation_stats(dir.path(), 1704888000);
    ASSERT_TRUE(stats.ok()) << stats.message();
    // Committed rows never go away.
    EXPECT_GE(stats->total_dictations, last_rows);
    last_rows = stats->total_dictations;
  }
  EXPECT_GT(last_rows, 0u);
}

}  // namespace
}  // namespace pravik::stats
