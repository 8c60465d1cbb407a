// The stats database's file, schema, the row of each dictation and the weekly summary.
#include "app/stats/stats.h"

#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/private_files.h"

namespace pravik::stats {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS dictation_stats ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp INTEGER NOT NULL, "
    "words INTEGER NOT NULL, "
    "audio_ms INTEGER NOT NULL);"
    // One row per quick text copy ("text_copied") or clip paste ("clip_pasted"), kept beside the
    // dictations so that both counts live in one file.
    "CREATE TABLE IF NOT EXISTS capture_counts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp INTEGER NOT NULL, "
    "kind TEXT NOT NULL)";

std::mutex g_usage_mutex;
std::function<void(bool)> g_usage_hook;

// Runs one bound statement inside its own transaction, so that a kill leaves the row whole or absent.
Status write_row(sqlite::Database& db, const char* sql, const std::function<void(sqlite::Statement&)>& bind) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return tx.error();
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  bind(*stmt);
  if (auto ran = stmt->run(); !ran) return ran;
  stmt.value() = sqlite::Statement();
  return tx->commit();
}

// The files whose schema step ran in this process (the step runs once per file).
std::mutex g_schema_mutex;
std::set<std::string>& schema_done() {
  static std::set<std::string> done;
  return done;
}

int64_t local_midnight(std::tm day, int isdst) {
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_isdst = isdst;
  return static_cast<int64_t>(std::mktime(&day));
}

}  // namespace

nlohmann::ordered_json DictationStats::to_json() const {
  nlohmann::ordered_json j;
  j["total_words"] = total_words;
  j["total_dictations"] = total_dictations;
  j["words_this_week"] = words_this_week;
  j["minutes_saved"] = minutes_saved;
  return j;
}

Status set_wal_journal_mode(sqlite::Database& db) {
  return db.exec("PRAGMA journal_mode=WAL");
}

Result<Db> open_stats_db(const std::filesystem::path& dir) {
  const std::string path = (dir / kStatsFileName).string();
  auto db = sqlite::Database::open(path);
  if (!db) return db.error();
  make_private_file(path);
  if (auto busy = db->busy_timeout(5000); !busy) return busy.error();
  std::lock_guard l(g_schema_mutex);
  if (schema_done().insert(path).second) {
    (void)set_wal_journal_mode(*db);
    if (Status s = db->exec(kSchema); !s) return s.error();
  }
  return db;
}

uint64_t count_words(std::string_view text) {
  uint64_t n = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

Status record_dictation_stats(const std::filesystem::path& dir, std::string_view text, uint64_t sample_count,
                              int64_t unix_seconds) {
  const uint64_t words = count_words(text);
  if (words == 0) return {};
  auto db = open_stats_db(dir);
  if (!db) return db.error();
  return write_row(
      *db, "INSERT INTO dictation_stats (timestamp, words, audio_ms) VALUES (?1, ?2, ?3)",
      [&](sqlite::Statement& st) { st.bind(1, unix_seconds).bind(2, words).bind(3, sample_count / 16); });
}

void set_capture_usage_hook(std::function<void(bool clip_paste)> hook) {
  std::lock_guard l(g_usage_mutex);
  g_usage_hook = std::move(hook);
}

Status record_capture_count(const std::filesystem::path& dir, bool clip_paste, int64_t unix_seconds) {
  Status written = [&]() -> Status {
    auto db = open_stats_db(dir);
    if (!db) return db.error();
    return write_row(
        *db, "INSERT INTO capture_counts (timestamp, kind) VALUES (?1, ?2)",
        [&](sqlite::Statement& st) { st.bind(1, unix_seconds).bind(2, capture_kind(clip_paste)); });
  }();
  // The daily usage counts go on whatever the database said.
  std::function<void(bool)> hook;
  {
    std::lock_guard l(g_usage_mutex);
    hook = g_usage_hook;
  }
  if (hook) hook(clip_paste);
  return written;
}

Result<uint64_t> count_captures(const std::filesystem::path& dir, bool clip_paste) {
  auto db = open_stats_db(dir);
  if (!db) return db.error();
  auto stmt = db->prepare("SELECT COUNT(*) FROM capture_counts WHERE kind = ?1");
  if (!stmt) return stmt.error();
  if (auto row = stmt->bind(1, capture_kind(clip_paste)).step(); !row || !*row)
    return row ? db->error() : row.error();
  return static_cast<uint64_t>(stmt->int64(0));
}

int64_t week_start(int64_t now_unix_seconds) {
  const std::time_t now = static_cast<std::time_t>(now_unix_seconds);
  std::tm local{};
  localtime_r(&now, &local);
  const int back = (local.tm_wday + 6) % 7;  // days since Monday
  local.tm_mday -= back;
  // The two readings of a repeated midnight; the earlier one that really is 00:00 wins. In a gap
  // mktime moves the time past the gap, which is the first valid instant after it.
  int64_t best = -1;
  for (int isdst : {0, 1}) {
    const int64_t t = local_midnight(local, isdst);
    std::tm check{};
    const std::time_t tt = static_cast<std::time_t>(t);
    localtime_r(&tt, &check);
    if (check.tm_hour == 0 && check.tm_min == 0 && check.tm_sec == 0 && (best < 0 || t < best)) best = t;
  }
  if (best < 0) best = local_midnight(local, -1);
  return best;
}

uint64_t minutes_saved(uint64_t total_words, uint64_t total_audio_ms) {
  const double v = double(total_words) / 40.0 - double(total_audio_ms) / 60000.0;
  return v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v));
}

Result<DictationStats> get_dictation_stats(const std::filesystem::path& dir, int64_t now_unix_seconds) {
  auto db = open_stats_db(dir);
  if (!db) return db.error();
  DictationStats out;
  uint64_t audio_ms = 0;
  {
    auto stmt = db->prepare(
        "SELECT COALESCE(SUM(words),0), COUNT(*), COALESCE(SUM(audio_ms),0) FROM dictation_stats");
    if (!stmt) return stmt.error();
    if (auto row = stmt->step(); !row || !*row) return row ? db->error() : row.error();
    out.total_words = static_cast<uint64_t>(stmt->int64(0));
    out.total_dictations = static_cast<uint64_t>(stmt->int64(1));
    audio_ms = static_cast<uint64_t>(stmt->int64(2));
  }
  {
    auto stmt = db->prepare("SELECT COALESCE(SUM(words),0) FROM dictation_stats WHERE timestamp >= ?1");
    if (!stmt) return stmt.error();
    if (auto row = stmt->bind(1, week_start(now_unix_seconds)).step(); !row || !*row)
      return row ? db->error() : row.error();
    out.words_this_week = static_cast<uint64_t>(stmt->int64(0));
  }
  out.minutes_saved = minutes_saved(out.total_words, audio_ms);
  return out;
}

}  // namespace pravik::stats
