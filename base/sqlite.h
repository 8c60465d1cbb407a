// The one SQLite layer every store of the application uses: a connection, a prepared statement with
// its bindings and columns, a transaction that rolls back unless committed, and schema migrations
// kept as an array and counted in `PRAGMA user_version`. Values always go in through bind(); SQL text
// here is the program's own, never built from outside input.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pravik::sqlite {

// The connection's last error as a sentence (or "out of memory" without a connection).
Error error_of(sqlite3* db);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        bind_error_(std::exchange(other.bind_error_, std::nullopt)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

  // Bindings count from 1, as SQLite's do. Text and blobs are copied. A binding that fails (an index
  // out of range, a value too big) is kept, and the next step() answers it instead of running a
  // statement that would write NULL in its place.
  template <class I>
  requires(std::is_integral_v<I>) Statement& bind(int index, I value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_int64(int index, std::int64_t value);

  // One step: true with a row to read, false when the statement is done.
  Result<bool> step();
  // Steps a statement that writes to its end.
  Status run();
  // Makes the statement ready to run again with new bindings (and forgets a failed binding).
  void reset();

  int column_count() const;
  const char* column_name(int column) const;
  int column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == SQLITE_NULL; }
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::vector<unsigned char> blob(int column) const;

 private:
  Statement& keep_bind_result(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The first failed binding since the last reset, as its error; empty while every binding took.
  std::optional<Error> bind_error_;
};

class Database {
 public:
  static constexpr int kDefaultFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

  // Opens (or creates) a file with extended result codes on. A failed open still returns the error
  // of the connection SQLite made, then closes it.
  static Result<Database> open(const std::filesystem::path& file, int flags = kDefaultFlags);

  explicit Database(sqlite3* db = nullptr) : db_(db) {}
  ~Database();
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }
  Error error() const { return error_of(db_); }

  Status busy_timeout(int milliseconds);
  // Runs the program's own SQL text, which may hold several statements and binds nothing.
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // Runs a statement that answers one integer in its first row.
  Result<std::int64_t> query_int(const char* sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;

 private:
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back when it goes out of scope without commit().
class Transaction {
 public:
  // `begin` is the statement that opens it: "BEGIN IMMEDIATE" for a writer that must not meet a
  // busy upgrade half-way, "BEGIN DEFERRED" for a schema step.
  static Result<Transaction> begin(Database& db, const char* begin = "BEGIN IMMEDIATE");
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// What a migration run found and left.
struct Migrated {
  std::int64_t before = 0;
  std::int64_t after = 0;
};

// Brings a database to `steps.size()` in `PRAGMA user_version`: step i moves version i to i + 1.
// Every step that is due runs in one transaction, so a step that fails leaves the file as it was. A
// version above what this build knows is refused with a sentence naming `what`.
Result<Migrated> migrate(Database& db, std::span<const char* const> steps, std::string_view what,
                         const char* begin = "BEGIN DEFERRED");

}  // namespace pravik::sqlite
