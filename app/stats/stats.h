// The stats database: "brindlewave.db" in the application data folder, one row per finished
// dictation that produced at least one word (its words and audio length), written by the
// dictation pipeline and summed up for the page command get_dictation_stats, and one row per quick
// text copy or clip paste in capture_counts. Connections are
// opened per operation; every write runs in a transaction with bound parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"

namespace pravik::stats {

// The file name other versions of the program read; do not change it.
inline constexpr const char* kStatsFileName = "brindlewave.db";

struct DictationStats {
  uint64_t total_words = 0;
  uint64_t total_dictations = 0;
  uint64_t words_this_week = 0;
  uint64_t minutes_saved = 0;
  nlohmann::ordered_json to_json() const;
};

using Db = sqlite::Database;

// Opens the database in `dir` for one operation; the first open of a file in this process sets
// write-ahead logging and creates the table.
Result<Db> open_stats_db(const std::filesystem::path& dir);
Status set_wal_journal_mode(sqlite::Database& db);

// The runs of non-white-space characters.
uint64_t count_words(std::string_view text);

// Writes the row of one dictation (nothing for a text without words); the error is the caller's
// to log.
Status record_dictation_stats(const std::filesystem::path& dir, std::string_view text, uint64_t sample_count,
                              int64_t unix_seconds);

// The kinds of the capture_counts rows: a quick capture's recognised text copied, or a clip pasted
// from the clipboard panel. Stored words: other versions read them.
inline const char* capture_kind(bool clip_paste) {
  return clip_paste ? "clip_pasted" : "text_copied";
}
// Appends one capture_counts row and tells the daily usage counts (through the hook, when set); the
// error is the caller's to log.
Status record_capture_count(const std::filesystem::path& dir, bool clip_paste, int64_t unix_seconds);
void set_capture_usage_hook(std::function<void(bool clip_paste)> hook);
Result<uint64_t> count_captures(const std::filesystem::path& dir, bool clip_paste);

Result<DictationStats> get_dictation_stats(const std::filesystem::path& dir, int64_t now_unix_seconds);

// Monday 00:00 local time of the week holding `now`, in Unix seconds; when that time falls in a
// clock-change gap, the first valid instant after it; when it occurs twice, the earlier.
int64_t week_start(int64_t now_unix_seconds);
// Minutes saved against typing at 40 words a minute, less the time spent speaking; never negative.
uint64_t minutes_saved(uint64_t total_words, uint64_t total_audio_ms);

}  // namespace pravik::stats
