// The clipboard history's tables in "history.db" and the pictures folder (see store.h). Every SQL
// text is fixed; values travel as bound parameters.
#include "app/clipboard/store.h"

#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/private_files.h"

namespace pravik::clipboard {
namespace fs = std::filesystem;
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

Error db_error(sqlite3* db) {
  return make_error(std::string("The clipboard history could not be read or written: ") + sqlite3_errmsg(db));
}

Result<Stmt> statement(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return db_error(db);
  return Stmt(s);
}

Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "unknown error";
    sqlite3_free(err);
    return make_error("The clipboard history could not be prepared: " + m);
  }
  return {};
}

void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v)
    bind_text(s, i, *v);
  else
    sqlite3_bind_null(s, i);
}

std::optional<std::string> column_opt(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(t ? t : "", std::size_t(sqlite3_column_bytes(s, i)));
}
std::string column_text(sqlite3_stmt* s, int i) {
  return column_opt(s, i).value_or("");
}

std::string join_lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& p : v) out += (out.empty() ? "" : "\n") + p;
  return out;
}
std::vector<std::string> split_paths(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

constexpr const char* kColumns =
    "id, kind, text, preview, source_app, source_name, copied_at, pinned, paste_count, image_path, "
    "thumb_path, file_paths, size_bytes, agent_guide";

Clip read_clip(sqlite3_stmt* s) {
  Clip c;
  c.id = sqlite3_column_int64(s, 0);
  c.kind = kind_from_word(column_text(s, 1)).value_or(ClipKind::text);
  c.text = column_text(s, 2);
  c.preview = column_text(s, 3);
  c.source_app = column_opt(s, 4);
  c.source_name = column_opt(s, 5);
  c.copied_at = sqlite3_column_int64(s, 6);
  c.pinned = sqlite3_column_int64(s, 7) != 0;
  c.paste_count = sqlite3_column_int64(s, 8);
  c.image_path = column_opt(s, 9);
  c.thumb_path = column_opt(s, 10);
  c.file_paths = split_paths(column_text(s, 11));
  c.size_bytes = sqlite3_column_int64(s, 12);
  c.agent_guide = sqlite3_column_int64(s, 13) != 0;
  if (c.kind == ClipKind::video && !c.file_paths.empty()) {
    std::error_code ec;
    c.file_missing = !fs::exists(c.file_paths.front(), ec);
  }
  return c;
}

// "%query%" for LIKE with "\" escaping the query's own wildcards.
std::string like_pattern(const std::string& query) {
  std::string p = "%";
  for (char ch : query) {
    if (ch == '%' || ch == '_' || ch == '\\') p.push_back('\\');
    p.push_back(ch);
  }
  return p + "%";
}

Result<std::vector<Clip>> run_list(sqlite3* db, const std::string& sql,
                                   const std::function<void(sqlite3_stmt*)>& bind) {
  auto st = statement(db, sql.c_str());
  if (!st) return st.error();
  bind(st->get());
  std::vector<Clip> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) out.push_back(read_clip(st->get()));
  if (rc != SQLITE_DONE) return db_error(db);
  return out;
}

Status migrate(sqlite3* db) {
  if (Status s =
          exec(db, "CREATE TABLE IF NOT EXISTS clips_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      !s)
    return s;
  auto st = statement(db, "SELECT value FROM clips_meta WHERE key = 'schema_version'");
  if (!st) return st.error();
  int version = 0;
  if (sqlite3_step(st->get()) == SQLITE_ROW) version = std::atoi(column_text(st->get(), 0).c_str());
  st->reset();
  if (version > kClipSchemaVersion) {
    log::warn(kTarget,
              "The clipboard history was written by a newer version (schema {}); it is used as it is.",
              version);
    return {};
  }
  if (version < 1) {
    const char* create =
        "BEGIN;"
        "CREATE TABLE IF NOT EXISTS clips ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, text TEXT NOT NULL DEFAULT '',"
        " preview TEXT NOT NULL DEFAULT '', source_app TEXT, source_name TEXT, copied_at INTEGER NOT NULL,"
        " pinned INTEGER NOT NULL DEFAULT 0, paste_count INTEGER NOT NULL DEFAULT 0, image_path TEXT,"
        " thumb_path TEXT, file_paths TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0,"
        " agent_guide INTEGER NOT NULL DEFAULT 0, content_key TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX IF NOT EXISTS clips_by_time ON clips (pinned DESC, copied_at DESC, id DESC);"
        "CREATE INDEX IF NOT EXISTS clips_by_key ON clips (content_key);"
        "INSERT OR REPLACE INTO clips_meta (key, value) VALUES ('schema_version', '1');"
        "COMMIT;";
    if (Status s = exec(db, create); !s) {
      (void)exec(db, "ROLLBACK");
      return s;
    }
  }
  return {};
}

}  // namespace

Result<history::HistoryDb> open_clip_store(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  auto db = history::open_history_db(data_dir / "history.db");
  if (!db) return db.error();
  if (Status s = migrate(db->get()); !s) return s.error();
  return db;
}

ClipStore::ClipStore(fs::path data_dir)
    : data_dir_(std::move(data_dir)), clips_dir_(data_dir_ / kClipsFolder) {}

Status ClipStore::prepare() const {
  // Copied pictures are private: the folder is the user's alone.
  if (Status s = make_private_folder(clips_dir_); !s)
    return make_error("The clipboard pictures folder could not be made: " + s.message());
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  return {};
}

Result<Added> ClipStore::add(const NewClip& c) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  sqlite3* h = db->get();
  if (!c.content_key.empty()) {
    // The same thing copied again moves its clip to the top rather than filing a second one.
    auto found =
        statement(h,
                  "SELECT id, image_path, thumb_path FROM clips WHERE content_key = ?1 AND kind = ?2 "
                  "ORDER BY copied_at DESC LIMIT 1");
    if (!found) return found.error();
    bind_text(found->get(), 1, c.content_key);
    bind_text(found->get(), 2, std::string(kind_word(c.kind)));
    if (sqlite3_step(found->get()) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(found->get(), 0);
      found->reset();
      auto up = statement(h,
                          "UPDATE clips SET copied_at = ?1, source_app = COALESCE(?2, source_app), "
                          "source_name = COALESCE(?3, source_name) WHERE id = ?4");
      if (!up) return up.error();
      sqlite3_bind_int64(up->get(), 1, c.copied_at);
      bind_opt(up->get(), 2, c.source_app);
      bind_opt(up->get(), 3, c.source_name);
      sqlite3_bind_int64(up->get(), 4, id);
      if (sqlite3_step(up->get()) != SQLITE_DONE) return db_error(h);
      auto clip = get(id);
      if (!clip) return clip.error();
      if (!*clip) return make_error(kClipGone);
      return Added{**clip, true};
    }
  }
  auto st =
      statement(h,
                "INSERT INTO clips (kind, text, preview, source_app, source_name, copied_at, image_path, "
                "thumb_path, file_paths, size_bytes, agent_guide, content_key) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!st) return st.error();
  sqlite3_stmt* s = st->get();
  bind_text(s, 1, std::string(kind_word(c.kind)));
  bind_text(s, 2, c.text);
  bind_text(s, 3, c.preview);
  bind_opt(s, 4, c.source_app);
  bind_opt(s, 5, c.source_name);
  sqlite3_bind_int64(s, 6, c.copied_at);
  bind_opt(s, 7, c.image_path);
  bind_opt(s, 8, c.thumb_path);
  bind_text(s, 9, join_lines(c.file_paths));
  sqlite3_bind_int64(s, 10, c.size_bytes);
  sqlite3_bind_int(s, 11, c.agent_guide ? 1 : 0);
  bind_text(s, 12, c.content_key);
  if (sqlite3_step(s) != SQLITE_DONE) return db_error(h);
  auto clip = get(sqlite3_last_insert_rowid(h));
  if (!clip) return clip.error();
  if (!*clip) return make_error(kClipGone);
  return Added{**clip, false};
}

Result<std::vector<Clip>> ClipStore::list_clips(const std::string& query, std::optional<ClipKind> kind,
                                                std::optional<std::int64_t> limit) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  std::string sql = std::string("SELECT ") + kColumns + " FROM clips WHERE 1";
  if (!query.empty())
    sql +=
        " AND (text LIKE ?1 ESCAPE '\\' OR preview LIKE ?1 ESCAPE '\\' OR source_name LIKE ?1 ESCAPE '\\')";
  if (kind) sql += " AND kind = ?2";
  sql += " ORDER BY pinned DESC, copied_at DESC, id DESC";
  if (limit) sql += " LIMIT ?3";
  return run_list(db->get(), sql, [&](sqlite3_stmt* s) {
    if (!query.empty()) bind_text(s, 1, like_pattern(query));
    if (kind) bind_text(s, 2, std::string(kind_word(*kind)));
    if (limit) sqlite3_bind_int64(s, 3, std::max<std::int64_t>(*limit, 0));
  });
}

Result<std::map<std::string, std::int64_t>> ClipStore::kind_counts(const std::string& query) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  std::string sql = "SELECT kind, COUNT(*) FROM clips";
  if (!query.empty())
    sql +=
        " WHERE text LIKE ?1 ESCAPE '\\' OR preview LIKE ?1 ESCAPE '\\' OR source_name LIKE ?1 ESCAPE '\\'";
  sql += " GROUP BY kind";
  auto st = statement(db->get(), sql.c_str());
  if (!st) return st.error();
  if (!query.empty()) bind_text(st->get(), 1, like_pattern(query));
  std::map<std::string, std::int64_t> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW)
    out[column_text(st->get(), 0)] = sqlite3_column_int64(st->get(), 1);
  if (rc != SQLITE_DONE) return db_error(db->get());
  return out;
}

Result<std::pair<std::int64_t, std::int64_t>> ClipStore::totals() const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto st = statement(db->get(), "SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM clips");
  if (!st) return st.error();
  if (sqlite3_step(st->get()) != SQLITE_ROW) return db_error(db->get());
  return std::pair<std::int64_t, std::int64_t>{sqlite3_column_int64(st->get(), 0),
                                               sqlite3_column_int64(st->get(), 1)};
}

Result<std::optional<Clip>> ClipStore::get(std::int64_t id) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto rows = run_list(db->get(), std::string("SELECT ") + kColumns + " FROM clips WHERE id = ?1",
                       [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); });
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Clip>{};
  return std::optional<Clip>(rows->front());
}

Result<std::optional<Clip>> ClipStore::slot(std::int64_t n) const {
  if (n < 1) return std::optional<Clip>{};
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto rows = run_list(
      db->get(),
      std::string("SELECT ") + kColumns + " FROM clips ORDER BY copied_at DESC, id DESC LIMIT 1 OFFSET ?1",
      [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, n - 1); });
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Clip>{};
  return std::optional<Clip>(rows->front());
}

Status ClipStore::set_pinned(std::int64_t id, bool pinned) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto st = statement(db->get(), "UPDATE clips SET pinned = ?1 WHERE id = ?2");
  if (!st) return st.error();
  sqlite3_bind_int(st->get(), 1, pinned ? 1 : 0);
  sqlite3_bind_int64(st->get(), 2, id);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return db_error(db->get());
  if (sqlite3_changes(db->get()) == 0) return make_error(kClipGone);
  return {};
}

Status ClipStore::note_pasted(std::int64_t id) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto st = statement(db->get(), "UPDATE clips SET paste_count = paste_count + 1 WHERE id = ?1");
  if (!st) return st.error();
  sqlite3_bind_int64(st->get(), 1, id);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return db_error(db->get());
  return {};
}

void ClipStore::remove_files(const std::vector<std::string>& files) const {
  // Only the history's own pictures are deleted; a files clip names the user's files.
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(clips_dir_, ec);
  for (const auto& f : files) {
    if (f.empty()) continue;
    fs::path p = fs::weakly_canonical(f, ec);
    if (ec || p.parent_path() != root) continue;
    fs::remove(p, ec);
  }
}

Status ClipStore::remove(std::int64_t id) const {
  auto clip = get(id);
  if (!clip) return clip.error();
  if (!*clip) return make_error(kClipGone);
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto st = statement(db->get(), "DELETE FROM clips WHERE id = ?1");
  if (!st) return st.error();
  sqlite3_bind_int64(st->get(), 1, id);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return db_error(db->get());
  remove_files({(*clip)->image_path.value_or(""), (*clip)->thumb_path.value_or("")});
  return {};
}

namespace {

// Deletes the rows the WHERE text picks (with its parameters bound by `bind`) and answers their
// picture files.
Result<std::pair<std::int64_t, std::vector<std::string>>> delete_where(
    sqlite3* db, const std::string& where, const std::function<void(sqlite3_stmt*)>& bind) {
  std::vector<std::string> files;
  auto sel = statement(db, ("SELECT image_path, thumb_path FROM clips WHERE " + where).c_str());
  if (!sel) return sel.error();
  bind(sel->get());
  int rc;
  while ((rc = sqlite3_step(sel->get())) == SQLITE_ROW) {
    files.push_back(column_text(sel->get(), 0));
    files.push_back(column_text(sel->get(), 1));
  }
  if (rc != SQLITE_DONE) return db_error(db);
  auto del = statement(db, ("DELETE FROM clips WHERE " + where).c_str());
  if (!del) return del.error();
  bind(del->get());
  if (sqlite3_step(del->get()) != SQLITE_DONE) return db_error(db);
  return std::pair{std::int64_t(sqlite3_changes(db)), std::move(files)};
}

}  // namespace

Result<std::int64_t> ClipStore::clear() const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto gone = delete_where(db->get(), "pinned = 0", [](sqlite3_stmt*) {});
  if (!gone) return gone.error();
  remove_files(gone->second);
  return gone->first;
}

Result<std::int64_t> ClipStore::sweep(std::int64_t keep_days, std::int64_t max_items,
                                      std::int64_t now) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  const std::int64_t cutoff = now - std::max<std::int64_t>(keep_days, 0) * 86400;
  auto old = delete_where(db->get(), "pinned = 0 AND copied_at < ?1",
                          [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, cutoff); });
  if (!old) return old.error();
  remove_files(old->second);
  // Pinned clips count towards the bound but are never the ones removed.
  auto over =
      delete_where(db->get(),
                   "pinned = 0 AND id NOT IN (SELECT id FROM clips ORDER BY pinned DESC, copied_at DESC, "
                   "id DESC LIMIT ?1)",
                   [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, std::max<std::int64_t>(max_items, 0)); });
  if (!over) return over.error();
  remove_files(over->second);
  return old->first + over->first;
}

}  // namespace pravik::clipboard
