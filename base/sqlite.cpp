// The SQLite layer's connection, statement, transaction and migration runner (see sqlite.h).
#include "base/sqlite.h"

#include <algorithm>

namespace pravik::sqlite {

Error error_of(sqlite3* db) {
  return make_error(db ? sqlite3_errmsg(db) : "out of memory");
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  std::swap(db_, other.db_);
  std::swap(stmt_, other.stmt_);
  std::swap(bind_error_, other.bind_error_);
  return *this;
}

Statement& Statement::keep_bind_result(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_);
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  return keep_bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, double value) {
  return keep_bind_result(sqlite3_bind_double(stmt_, index, value));
}

Statement& Statement::bind(int index, std::string_view text) {
  return keep_bind_result(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::nullptr_t) {
  return keep_bind_result(sqlite3_bind_null(stmt_, index));
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob is still a blob, not NULL.
  if (size == 0) return keep_bind_result(sqlite3_bind_zeroblob(stmt_, index, 0));
  return keep_bind_result(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  if (bind_error_) return *bind_error_;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_);
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

const char* Statement::column_name(int column) const {
  return sqlite3_column_name(stmt_, column);
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, std::size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::vector<unsigned char> Statement::blob(int column) const {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p && n > 0 ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

Result<Database> Database::open(const std::filesystem::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return error_of(raw);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
  std::swap(db_, other.db_);
  return *this;
}

Status Database::busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return error();
  return {};
}

Status Database::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : error().message;
    sqlite3_free(err);
    return make_error(std::move(message));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error();
  }
  return Statement(db_, stmt);
}

Result<std::int64_t> Database::query_int(const char* sql) {
  auto st = prepare(sql);
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return make_error("Query returned no rows");
  return st->int64(0);
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
  return sqlite3_changes(db_);
}

Result<Transaction> Transaction::begin(Database& db, const char* begin) {
  if (auto s = db.exec(begin); !s) return s.error();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  if (!db) return make_error("The transaction has already ended");
  if (auto s = db->exec("COMMIT"); !s) {
    // A failed COMMIT can leave the transaction open; end it so the connection stays usable.
    (void)db->exec("ROLLBACK");
    return s;
  }
  return {};
}

Result<Migrated> migrate(Database& db, std::span<const char* const> steps, std::string_view what,
                         const char* begin) {
  const auto known = std::int64_t(steps.size());
  auto before = db.query_int("PRAGMA user_version");
  if (!before) return before.error();
  if (*before > known) {
    return make_error("The " + std::string(what) + "'s migration number " + std::to_string(*before) +
                      " is too high: this build knows migrations up to " + std::to_string(known));
  }
  if (*before < known) {
    auto tx = Transaction::begin(db, begin);
    if (!tx) return tx.error();
    for (std::int64_t i = std::max<std::int64_t>(*before, 0); i < known; ++i)
      if (auto s = db.exec(steps[std::size_t(i)]); !s) return s.error();
    // A pragma takes no bound value; the number is this build's own.
    if (auto s = db.exec(("PRAGMA user_version = " + std::to_string(known)).c_str()); !s) return s.error();
    if (auto s = tx->commit(); !s) return s.error();
  }
  auto after = db.query_int("PRAGMA user_version");
  if (!after) return after.error();
  return Migrated{*before, *after};
}

}  // namespace pravik::sqlite
