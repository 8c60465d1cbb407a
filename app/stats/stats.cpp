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

std::string db_error(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : db_error(db);
    sqlite3_free(err);
    return make_error(m);
  }
  return {};
}

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return make_error(db_error(db));
  return Stmt(s);
}

std::mutex g_usage_mutex;
std::function<void(bool)> g_usage_hook;

// Runs one bound statement inside its own transaction, so that a kill leaves the row whole or absent.
Status write_row(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  if (Status s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
  auto stmt = prepare(db, sql);
  if (!stmt) {
    (void)exec(db, "ROLLBACK");
    return stmt.error();
  }
  bind(stmt->get());
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) {
    std::string m = db_error(db);
    (void)exec(db, "ROLLBACK");
    return make_error(m);
  }
  stmt.value().reset();
  return exec(db, "COMMIT");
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

Status set_wal_journal_mode(sqlite3* db) {
  return exec(db, "PRAGMA journal_mode=WAL");
}

Result<Db> open_stats_db(const std::filesystem::path& dir) {
  const std::string path = (dir / kStatsFileName).string();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return make_error(db_error(raw));
  make_private_file(path);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return make_error(db_error(raw));
  std::lock_guard l(g_schema_mutex);
  if (schema_done().insert(path).second) {
    (void)set_wal_journal_mode(raw);
    if (Status s = exec(raw, kSchema); !s) return s.error();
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
  return write_row(db->get(), "INSERT INTO dictation_stats (timestamp, words, audio_ms) VALUES (?1, ?2, ?3)",
                   [&](sqlite3_stmt* st) {
                     sqlite3_bind_int64(st, 1, unix_seconds);
                     sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(words));
                     sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(sample_count / 16));
                   });
}

void set_capture_usage_hook(std::function<void(bool clip_paste)> hook) {
  std::lock_guard l(g_usage_mutex);
  g_usage_hook = std::move(hook);
}

Status record_capture_count(const std::filesystem::path& dir, bool clip_paste, int64_t unix_seconds) {
  Status written = [&]() -> Status {
    auto db = open_stats_db(dir);
    if (!db) return db.error();
    return write_row(db->get(), "INSERT INTO capture_counts (timestamp, kind) VALUES (?1, ?2)",
                     [&](sqlite3_stmt* st) {
                       sqlite3_bind_int64(st, 1, unix_seconds);
                       sqlite3_bind_text(st, 2, capture_kind(clip_paste), -1, SQLITE_STATIC);
                     });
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
  auto stmt = prepare(db->get(), "SELECT COUNT(*) FROM capture_counts WHERE kind = ?1");
  if (!stmt) return stmt.error();
  sqlite3_bind_text(stmt->get(), 1, capture_kind(clip_paste), -1, SQLITE_STATIC);
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return make_error(db_error(db->get()));
  return static_cast<uint64_t>(sqlite3_column_int64(stmt->get(), 0));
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
    auto stmt = prepare(
        db->get(), "SELECT COALESCE(SUM(words),0), COUNT(*), COALESCE(SUM(audio_ms),0) FROM dictation_stats");
    if (!stmt) return stmt.error();
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return make_error(db_error(db->get()));
    out.total_words = static_cast<uint64_t>(sqlite3_column_int64(stmt->get(), 0));
    out.total_dictations = static_cast<uint64_t>(sqlite3_column_int64(stmt->get(), 1));
    audio_ms = static_cast<uint64_t>(sqlite3_column_int64(stmt->get(), 2));
  }
  {
    auto stmt =
        prepare(db->get(), "SELECT COALESCE(SUM(words),0) FROM dictation_stats WHERE timestamp >= ?1");
    if (!stmt) return stmt.error();
    sqlite3_bind_int64(stmt->get(), 1, week_start(now_unix_seconds));
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return make_error(db_error(db->get()));
    out.words_this_week = static_cast<uint64_t>(sqlite3_column_int64(stmt->get(), 0));
  }
  out.minutes_saved = minutes_saved(out.total_words, audio_ms);
  return out;
}

}  // namespace pravik::stats
