// A minimal writer of the history table: created when missing, one insert in a transaction, bound
// parameters only.
#include "app/dictation/fallback_history.h"

#include <sqlite3.h>

#include <ctime>
#include <memory>

namespace pravik::dictation {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS transcription_history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, "
    "saved BOOLEAN NOT NULL DEFAULT 0, "
    "title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL, "
    "post_processed_text TEXT, "
    "post_process_prompt TEXT, "
    "post_process_requested BOOLEAN NOT NULL DEFAULT 0)";

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

void bind_optional(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v)
    sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(s, i);
}

}  // namespace

Status save_fallback_history_entry(const std::filesystem::path& db_path, const HistoryRow& row,
                                   int64_t unix_seconds) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, Close> db(raw);
  auto fail = [&] { return make_error(raw ? sqlite3_errmsg(raw) : "out of memory"); };
  if (rc != SQLITE_OK) return fail();
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(
          raw,
          "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
          "post_processed_text, post_process_prompt, post_process_requested) "
          "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7)",
          -1, &st, nullptr) != SQLITE_OK) {
    auto e = fail();
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  std::unique_ptr<sqlite3_stmt, Finalize> stmt(st);
  char title[64];
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  std::strftime(title, sizeof title, "%B %e, %Y - %l:%M%p", &local);
  sqlite3_bind_text(st, 1, row.file_name.data(), static_cast<int>(row.file_name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, unix_seconds);
  sqlite3_bind_text(st, 3, title, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, row.transcription_text.data(), static_cast<int>(row.transcription_text.size()),
                    SQLITE_TRANSIENT);
  bind_optional(st, 5, row.post_processed_text);
  bind_optional(st, 6, row.post_process_prompt);
  sqlite3_bind_int(st, 7, row.post_process_requested ? 1 : 0);
  if (sqlite3_step(st) != SQLITE_DONE) {
    auto e = fail();
    stmt.reset();
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  stmt.reset();
  if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return {};
}

}  // namespace pravik::dictation
