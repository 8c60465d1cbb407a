// The stats database in a real file: rows only for texts with words, the audio length from the
// sample count, the summary with its week start and minutes saved, and a damaged file.
#include "app/stats/stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/temp_dir.h"

namespace pravik::stats {
namespace {

using pravik::testing::TempDir;

// Wednesday 2024-01-10 12:00 UTC.
constexpr int64_t kWednesday = 1704888000;

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Stats, RowsCountWordsAndAudioAndSumUp) {
  LocalZone utc("UTC");
  TempDir dir;
  ASSERT_TRUE(record_dictation_stats(dir.path(), "  \n ", 16000, kWednesday));
  ASSERT_TRUE(record_dictation_stats(dir.path(), "one two three", 8000, kWednesday));
  ASSERT_TRUE(record_dictation_stats(dir.path(), "four", 16000, kWednesday - 7 * 86400));
  auto s = get_dictation_stats(dir.path(), kWednesday);
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(s->total_dictations, 2u) << "a text without words writes no row";
  EXPECT_EQ(s->total_words, 4u);
  EXPECT_EQ(s->words_this_week, 3u);
  EXPECT_EQ(s->to_json().dump(),
            R"({"total_words":4,"total_dictations":2,"words_this_week":3,"minutes_saved":0})");
}

TEST(Stats, AnEmptyDatabaseReadsAsZeros) {
  TempDir dir;
  auto s = get_dictation_stats(dir.path(), kWednesday);
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(s->total_dictations, 0u);
  EXPECT_EQ(s->minutes_saved, 0u);
}

TEST(Stats, MinutesSavedAgainstTypingAt40WordsAMinute) {
  EXPECT_EQ(minutes_saved(120, 60000), 2u);
  EXPECT_EQ(minutes_saved(10, 60000), 0u);
  EXPECT_EQ(minutes_saved(100, 0), 3u) << "2.5 rounds away from zero";
  EXPECT_EQ(minutes_saved(0, 0), 0u);
}

TEST(Stats, TheWeekStartsOnMondayAtLocalMidnight) {
  LocalZone utc("UTC");
  EXPECT_EQ(week_start(kWednesday), 1704672000);  // Monday 2024-01-08 00:00
  EXPECT_EQ(week_start(1704672000), 1704672000);  // Monday 00:00 itself
  EXPECT_EQ(week_start(1704671999), 1704672000 - 7 * 86400) << "Sunday 23:59:59 is last week";
}

TEST(Stats, AMidnightInAClockChangeGapStartsTheWeekAfterTheGap) {
  // Tehran's clocks went from Monday 2021-03-22 00:00 straight to 01:00.
  LocalZone tehran("Asia/Tehran");
  EXPECT_EQ(week_start(1616571000), 1616358600) << "Monday 01:00, not all time";
}

TEST(Stats, ADamagedFileIsAnErrorNotAnEmptySummary) {
  TempDir dir;
  std::ofstream(dir.path() / kStatsFileName)
      << "this is not a database, it is only text long enough to look like a header...";
  EXPECT_FALSE(get_dictation_stats(dir.path(), kWednesday));
  EXPECT_FALSE(record_dictation_stats(dir.path(), "words here", 16000, kWednesday));
}

TEST(Stats, WordsAreRunsWithoutWhiteSpace) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" a\tb\nc  "), 3u);
  EXPECT_EQ(count_words("[Screenshot 1]"), 2u);
}

}  // namespace
}  // namespace pravik::stats

namespace pravik::stats {
namespace {

TEST(CaptureCounts, EachKindCountsApartAndTellsTheUsageCounts) {
  TempDir dir("captures");
  std::vector<bool> told;
  set_capture_usage_hook([&](bool clip) { told.push_back(clip); });
  const struct {
    bool clip_paste;
    int times;
  } events[] = {{false, 2}, {true, 3}};
  for (const auto& e : events)
    for (int i = 0; i < e.times; ++i)
      ASSERT_TRUE(record_capture_count(dir.path(), e.clip_paste, kWednesday).ok());
  EXPECT_EQ(*count_captures(dir.path(), false), 2u);
  EXPECT_EQ(*count_captures(dir.path(), true), 3u);
  EXPECT_EQ(told, (std::vector<bool>{false, false, true, true, true}));
  // The dictation summary is not touched by captures.
  EXPECT_EQ(get_dictation_stats(dir.path(), kWednesday)->total_dictations, 0u);
  set_capture_usage_hook(nullptr);
}

TEST(CaptureCounts, AnOlderFileGainsTheTableAndKeepsItsDictations) {
  TempDir dir("older");
  const auto file = dir.path() / kStatsFileName;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(raw,
                   "CREATE TABLE dictation_stats (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER "
                   "NOT NULL, words INTEGER NOT NULL, audio_ms INTEGER NOT NULL);"
                   "INSERT INTO dictation_stats (timestamp, words, audio_ms) VALUES (1704888000, 7, 900);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_TRUE(record_capture_count(dir.path(), true, kWednesday).ok());
  EXPECT_EQ(*count_captures(dir.path(), true), 1u);
  EXPECT_EQ(get_dictation_stats(dir.path(), kWednesday)->total_words, 7u);
}

TEST(CaptureCounts, ADamagedFileGivesTheErrorButStillCountsUsage) {
  TempDir dir("damaged-captures");
  std::ofstream(dir.path() / kStatsFileName) << std::string(4096, 'x');
  int told = 0;
  set_capture_usage_hook([&](bool) { ++told; });
  EXPECT_FALSE(record_capture_count(dir.path(), false, kWednesday).ok());
  EXPECT_EQ(told, 1);
  set_capture_usage_hook(nullptr);
}

}  // namespace
}  // namespace pravik::stats
