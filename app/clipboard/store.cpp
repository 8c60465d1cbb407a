// The clipboard history's tables in "history.db" and the pictures folder (see store.h). Every SQL
// text is fixed; values travel as bound parameters.
#include "app/clipboard/store.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/placed_file.h"
#include "base/private_files.h"
#include "base/sqlite.h"

namespace pravik::clipboard {
namespace fs = std::filesystem;
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;

Error db_error(const Error& e) {
  return make_error("The clipboard history could not be read or written: " + e.message);
}

Result<sqlite::Statement> statement(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return db_error(st.error());
  return st;
}

Status exec(sqlite::Database& db, const char* sql) {
  if (Status s = db.exec(sql); !s)
    return make_error("The clipboard history could not be prepared: " + s.message());
  return {};
}

// Steps a statement to its end.
Status run(sqlite::Statement& st) {
  if (Status s = st.run(); !s) return db_error(s.error());
  return {};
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

Clip read_clip(const sqlite::Statement& s) {
  Clip c;
  c.id = s.int64(0);
  c.kind = kind_from_word(s.text(1)).value_or(ClipKind::text);
  c.text = s.text(2);
  c.preview = s.text(3);
  c.source_app = s.optional_text(4);
  c.source_name = s.optional_text(5);
  c.copied_at = s.int64(6);
  c.pinned = s.int64(7) != 0;
  c.paste_count = s.int64(8);
  c.image_path = s.optional_text(9);
  c.thumb_path = s.optional_text(10);
  c.file_paths = split_paths(s.text(11));
  c.size_bytes = s.int64(12);
  c.agent_guide = s.int64(13) != 0;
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

// Every row a statement answers, each read as a clip.
Result<std::vector<Clip>> read_clips(sqlite::Statement& st) {
  std::vector<Clip> out;
  for (;;) {
    auto row = st.step();
    if (!row) return db_error(row.error());
    if (!*row) return out;
    out.push_back(read_clip(st));
  }
}

Result<std::vector<Clip>> run_list(sqlite::Database& db, const std::string& sql,
                                   const std::function<void(sqlite::Statement&)>& bind) {
  auto st = statement(db, sql);
  if (!st) return st.error();
  bind(*st);
  return read_clips(*st);
}

// The clips' tables keep their own version in "clips_meta", apart from the history's user_version
// in the same file.
Status migrate(sqlite::Database& db) {
  if (Status s =
          exec(db, "CREATE TABLE IF NOT EXISTS clips_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      !s)
    return s;
  int version = 0;
  {
    auto st = statement(db, "SELECT value FROM clips_meta WHERE key = 'schema_version'");
    if (!st) return st.error();
    if (auto row = st->step(); row && *row) version = std::atoi(st->text(0).c_str());
  }
  if (version > kClipSchemaVersion) {
    log::warn(kTarget,
              "The clipboard history was written by a newer version (schema {}); it is used as it is.",
              version);
    return {};
  }
  if (version < 1) {
    const char* create =
        "CREATE TABLE IF NOT EXISTS clips ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, text TEXT NOT NULL DEFAULT '',"
        " preview TEXT NOT NULL DEFAULT '', source_app TEXT, source_name TEXT, copied_at INTEGER NOT NULL,"
        " pinned INTEGER NOT NULL DEFAULT 0, paste_count INTEGER NOT NULL DEFAULT 0, image_path TEXT,"
        " thumb_path TEXT, file_paths TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0,"
        " agent_guide INTEGER NOT NULL DEFAULT 0, content_key TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX IF NOT EXISTS clips_by_time ON clips (pinned DESC, copied_at DESC, id DESC);"
        "CREATE INDEX IF NOT EXISTS clips_by_key ON clips (content_key);"
        "INSERT OR REPLACE INTO clips_meta (key, value) VALUES ('schema_version', '1');";
    auto tx = sqlite::Transaction::begin(db, "BEGIN");
    if (!tx) return make_error("The clipboard history could not be prepared: " + tx.message());
    if (Status s = exec(db, create); !s) return s;
    if (Status s = tx->commit(); !s)
      return make_error("The clipboard history could not be prepared: " + s.message());
  }
  return {};
}

}  // namespace

Result<std::string> read_clip_picture(const fs::path& clips_dir, const fs::path& image) {
  const fs::path name = image.filename();
  if (image.lexically_normal() != (clips_dir / name).lexically_normal() || name.empty() || name == "." ||
      name == "..")
    return make_error("The picture of this clip is not in the clipboard's folder");
  auto bytes = read_placed_file(image, kMaxClipPictureBytes);
  if (!bytes && bytes.error().message == kPlacedFileMissing)
    return make_error("The picture of this clip is no longer there");
  if (!bytes) return make_error("The picture of this clip could not be read: " + bytes.error().message);
  if (bytes->empty()) return make_error("The picture of this clip is empty");
  return bytes;
}

Result<history::HistoryDb> open_clip_store(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  auto db = history::open_history_db(data_dir / "history.db");
  if (!db) return db.error();
  if (Status s = migrate(*db); !s) return s.error();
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
  sqlite::Database& h = *db;
  if (!c.content_key.empty()) {
    // The same thing copied again moves its clip to the top rather than filing a second one.
    auto found =
        statement(h,
                  "SELECT id, image_path, thumb_path FROM clips WHERE content_key = ?1 AND kind = ?2 "
                  "ORDER BY copied_at DESC LIMIT 1");
    if (!found) return found.error();
    auto row = found->bind(1, c.content_key).bind(2, kind_word(c.kind)).step();
    if (row && *row) {
      const std::int64_t id = found->int64(0);
      found.value() = sqlite::Statement();
      auto up = statement(h,
                          "UPDATE clips SET copied_at = ?1, source_app = COALESCE(?2, source_app), "
                          "source_name = COALESCE(?3, source_name) WHERE id = ?4");
      if (!up) return up.error();
      up->bind(1, c.copied_at).bind(2, c.source_app).bind(3, c.source_name).bind(4, id);
      if (Status ran = run(*up); !ran) return ran.error();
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
  st->bind(1, kind_word(c.kind))
      .bind(2, c.text)
      .bind(3, c.preview)
      .bind(4, c.source_app)
      .bind(5, c.source_name)
      .bind(6, c.copied_at)
      .bind(7, c.image_path)
      .bind(8, c.thumb_path)
      .bind(9, join_lines(c.file_paths))
      .bind(10, c.size_bytes)
      .bind(11, c.agent_guide ? 1 : 0)
      .bind(12, c.content_key);
  if (Status ran = run(*st); !ran) return ran.error();
  auto clip = get(h.last_insert_rowid());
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
  return run_list(*db, sql, [&](sqlite::Statement& s) {
    if (!query.empty()) s.bind(1, like_pattern(query));
    if (kind) s.bind(2, kind_word(*kind));
    if (limit) s.bind(3, std::max<std::int64_t>(*limit, 0));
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
  auto st = statement(*db, sql);
  if (!st) return st.error();
  if (!query.empty()) st->bind(1, like_pattern(query));
  std::map<std::string, std::int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) return out;
    out[st->text(0)] = st->int64(1);
  }
}

Result<std::pair<std::int64_t, std::int64_t>> ClipStore::totals() const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto st = statement(*db, "SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM clips");
  if (!st) return st.error();
  if (auto row = st->step(); !row || !*row) return db_error(row ? db->error() : row.error());
  return std::pair<std::int64_t, std::int64_t>{st->int64(0), st->int64(1)};
}

Result<std::optional<Clip>> ClipStore::get(std::int64_t id) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto rows = run_list(*db, std::string("SELECT ") + kColumns + " FROM clips WHERE id = ?1",
                       [&](sqlite::Statement& s) { s.bind(1, id); });
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Clip>{};
  return std::optional<Clip>(rows->front());
}

Result<std::optional<Clip>> ClipStore::slot(std::int64_t n) const {
  if (n < 1) return std::optional<Clip>{};
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto rows = run_list(
      *db,
      std::string("SELECT ") + kColumns + " FROM clips ORDER BY copied_at DESC, id DESC LIMIT 1 OFFSET ?1",
      [&](sqlite::Statement& s) { s.bind(1, n - 1); });
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Clip>{};
  return std::optional<Clip>(rows->front());
}

Status ClipStore::set_pinned(std::int64_t id, bool pinned) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto st = statement(*db, "UPDATE clips SET pinned = ?1 WHERE id = ?2");
  if (!st) return st.error();
  st->bind(1, pinned ? 1 : 0).bind(2, id);
  if (Status ran = run(*st); !ran) return ran;
  if (db->changes() == 0) return make_error(kClipGone);
  return {};
}

Status ClipStore::note_pasted(std::int64_t id) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto st = statement(*db, "UPDATE clips SET paste_count = paste_count + 1 WHERE id = ?1");
  if (!st) return st.error();
  st->bind(1, id);
  return run(*st);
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
  auto st = statement(*db, "DELETE FROM clips WHERE id = ?1");
  if (!st) return st.error();
  st->bind(1, id);
  if (Status ran = run(*st); !ran) return ran;
  remove_files({(*clip)->image_path.value_or(""), (*clip)->thumb_path.value_or("")});
  return {};
}

namespace {

// Deletes the rows the WHERE text picks (with its parameters bound by `bind`) and answers their
// picture files.
Result<std::pair<std::int64_t, std::vector<std::string>>> delete_where(
    sqlite::Database& db, const std::string& where, const std::function<void(sqlite::Statement&)>& bind) {
  std::vector<std::string> files;
  auto sel = statement(db, "SELECT image_path, thumb_path FROM clips WHERE " + where);
  if (!sel) return sel.error();
  bind(*sel);
  for (;;) {
    auto row = sel->step();
    if (!row) return db_error(row.error());
    if (!*row) break;
    files.push_back(sel->text(0));
    files.push_back(sel->text(1));
  }
  auto del = statement(db, "DELETE FROM clips WHERE " + where);
  if (!del) return del.error();
  bind(*del);
  if (Status ran = run(*del); !ran) return ran.error();
  return std::pair{std::int64_t(db.changes()), std::move(files)};
}

}  // namespace

Result<std::int64_t> ClipStore::clear() const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  auto gone = delete_where(*db, "pinned = 0", [](sqlite::Statement&) {});
  if (!gone) return gone.error();
  remove_files(gone->second);
  return gone->first;
}

Result<std::int64_t> ClipStore::sweep(std::int64_t keep_days, std::int64_t max_items,
                                      std::int64_t now) const {
  auto db = open_clip_store(data_dir_);
  if (!db) return db.error();
  const std::int64_t cutoff = now - std::max<std::int64_t>(keep_days, 0) * 86400;
  auto old =
      delete_where(*db, "pinned = 0 AND copied_at < ?1", [&](sqlite::Statement& s) { s.bind(1, cutoff); });
  if (!old) return old.error();
  remove_files(old->second);
  // Pinned clips count towards the bound but are never the ones removed.
  auto over =
      delete_where(*db,
                   "pinned = 0 AND id NOT IN (SELECT id FROM clips ORDER BY pinned DESC, copied_at DESC, "
                   "id DESC LIMIT ?1)",
                   [&](sqlite::Statement& s) { s.bind(1, std::max<std::int64_t>(max_items, 0)); });
  if (!over) return over.error();
  remove_files(over->second);
  return old->first + over->first;
}

}  // namespace pravik::clipboard
