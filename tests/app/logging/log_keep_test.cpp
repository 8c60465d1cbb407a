// Pruning of rotated logs by age and total size, youngest kept first.
#include "app/logging/log_keep.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

using pravik::testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pravik::logging {
namespace {

void make_file(const fs::path& p, std::uintmax_t size, fs::file_time_type mtime) {
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size);  // sparse: sizes count, disk does not
  fs::last_write_time(p, mtime);
}

TEST(LogKeep, PrunableNames) {
  struct Case {
    const char* name;
    bool prunable;
  };
  for (auto c :
       {Case{"pravik_.log", true}, Case{"pravik_2026-12-21_21-09-32.log", true}, Case{"pravik.log", false},
        Case{"pravik_old.txt", false}, Case{"other_1.log", false}, Case{"pravik_.lo", false}}) {
    EXPECT_EQ(is_prunable_name(c.name), c.prunable) << c.name;
  }
}

TEST(LogKeep, AgeLimitIsInclusive) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  make_file(dir.path() / "pravik_exact.log", 10, now - 604800s);
  make_file(dir.path() / "pravik_older.log", 10, now - 604800s - 1ms);
  make_file(dir.path() / "pravik_eight-days.log", 10, now - 8 * 24h);
  make_file(dir.path() / "pravik_future.log", 10, now + 1h);
  make_file(dir.path() / "pravik.log", 10, now - 30 * 24h);  // the live file is never pruned
  make_file(dir.path() / "notes_1.log", 10, now - 30 * 24h);

  auto report = prune_pass(dir.path(), now);
  EXPECT_EQ(report.deleted.size(), 2u);
  EXPECT_TRUE(fs::exists(dir.path() / "pravik_exact.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "pravik_older.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "pravik_eight-days.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "pravik_future.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "pravik.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes_1.log"));
}

TEST(LogKeep, TotalSizeKeepsTheYoungest) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 10; ++i) {
    make_file(dir.path() / ("pravik_" + std::to_string(i) + ".log"), 40'000'000,
              now - std::chrono::hours(i + 1));
  }
  // A large young file that does not fit is deleted while a smaller older one is still kept.
  auto report = prune_pass(dir.path(), now);
  EXPECT_EQ(report.deleted.size(), 3u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(fs::exists(dir.path() / ("pravik_" + std::to_string(i) + ".log")), i < 7) << i;
  }
}

TEST(LogKeep, LargeFileSkippedSmallerOlderKept) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  make_file(dir.path() / "pravik_a.log", 200'000'000, now - 1h);
  make_file(dir.path() / "pravik_b.log", 150'000'000, now - 2h);
  make_file(dir.path() / "pravik_c.log", 50'000'000, now - 3h);
  prune_pass(dir.path(), now);
  EXPECT_TRUE(fs::exists(dir.path() / "pravik_a.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "pravik_b.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "pravik_c.log"));
}

TEST(LogKeep, MissingFolderIsANoOp) {
  auto report = prune_pass("/nonexistent/pravik/logs", fs::file_time_type::clock::now());
  EXPECT_TRUE(report.deleted.empty());
}

TEST(LogKeep, FolderFollowsXdgState) {
  ::setenv("XDG_STATE_HOME", "/srv/state", 1);
  EXPECT_EQ(*app_log_dir(), fs::path("/srv/state/com.pravik.desktop/logs"));
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace pravik::logging
