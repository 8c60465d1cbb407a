// The history database "history.db": schema migrations (with the conversion of the bookkeeping
// older builds left in the file), the row mapping, saving a dictation's row, the retention sweep, paging,
// the saved mark, deletion and replacing an entry's texts. Every statement binds its values. The WAV
// files in "recordings" are written by the dictation task (app/dictation/dictation.cpp); this file
// makes their folder, checks their names, resolves them for the pages and deletes them.
//
// Order matters where a kill can strike: the dictation task writes a WAV file before it asks for its
// row, and a row is deleted here before its WAV file, so an interrupted run can leave at most an
// unreferenced file, never a row whose audio is gone.
#include "app/history/history_manager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>

#include "app/audio/wav_writer.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/settings/history_rescue.h"
#include "app/settings/json_form.h"
#include "app/settings/settings.h"
#include "app/settings/utf8.h"
#include "base/log.h"
#include "base/private_files.h"

namespace pravik::history {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::app_target<"managers::history">;
constexpr const char* kSelectColumns =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, post_process_requested FROM transcription_history";

constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    file_name TEXT NOT NULL,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "    title TEXT NOT NULL,\n"
    "    transcription_text TEXT NOT NULL\n"
    ");",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Result<HistoryDb> open_plain(const fs::path& database) {
  auto db = sqlite::Database::open(database, kOpenFlags);
  if (!db) return db.error();
  // Dictated text and the clipboard history: the user's alone. SQLite gives its journal files the
  // database's own mode.
  make_private_file(database);
  return db;
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Reads `id` and `file_name` of every row a statement answers, before anything is deleted.
Result<std::vector<std::pair<std::int64_t, std::string>>> read_id_names(sqlite::Statement& s) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) break;
    rows.emplace_back(s.int64(0), s.text(1));
  }
  return rows;
}

Result<std::set<std::string, std::less<>>> read_names(sqlite::Statement& s) {
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto row = s.step();
    if (!row) return row.error();
    if (!*row) break;
    if (!s.is_null(0)) names.emplace(s.text(0));
  }
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  return commands::event_payload<HistoryEntry, nlohmann::ordered_json>(e);
}

void to_json(nlohmann::json& out, const HistoryEntry& entry) {
  out = nlohmann::json(to_json(entry));
}

void to_json(nlohmann::json& out, const PaginatedHistory& page) {
  out = nlohmann::json::object();
  out["entries"] = nlohmann::json::array();
  for (const auto& e : page.entries) out["entries"].push_back(nlohmann::json(to_json(e)));
  out["has_more"] = page.has_more;
}

nlohmann::ordered_json to_json(const HistoryUpdatePayload& p) {
  return commands::event_payload<HistoryUpdatePayload, nlohmann::ordered_json>(p);
}

// ---------------------------------------------------------------------------------------------
// Connections, rows, names

Result<HistoryDb> open_history_db(const fs::path& database) {
  auto db = open_plain(database);
  if (!db) return db.error();
  if (auto busy = db->busy_timeout(5000); !busy) return busy.error();
  // The write-ahead log lets readers go on while one connection writes; secure delete overwrites
  // the text of deleted dictations instead of leaving it in free pages. Neither is vital.
  if (auto wal = db->exec("PRAGMA journal_mode = WAL"); !wal)
    log::debug(kTarget, "The history database stays without the write-ahead log: {}", wal.message());
  (void)db->exec("PRAGMA secure_delete = ON");
  return db;
}

Result<HistoryEntry> map_history_row(const sqlite::Statement& row) {
  std::map<std::string, int, std::less<>> index;
  for (int i = 0, n = row.column_count(); i < n; ++i) index[row.column_name(i)] = i;
  auto column = [&](std::string_view name) -> Result<int> {
    auto it = index.find(name);
    if (it == index.end()) return make_error("Invalid column name: " + std::string(name));
    return it->second;
  };
  auto integer = [&](std::string_view name) -> Result<std::int64_t> {
    auto c = column(name);
    if (!c) return c.error();
    if (row.column_type(*c) != SQLITE_INTEGER)
      return make_error("Invalid column type at column " + std::string(name) + ": not an integer");
    return row.int64(*c);
  };
  auto text = [&](std::string_view name, bool nullable) -> Result<std::optional<std::string>> {
    auto c = column(name);
    if (!c) return c.error();
    int type = row.column_type(*c);
    if (type == SQLITE_NULL) {
      if (nullable) return std::optional<std::string>();
      return make_error("Invalid column type at column " + std::string(name) + ": null");
    }
    if (type != SQLITE_TEXT)
      return make_error("Invalid column type at column " + std::string(name) + ": not a text");
    std::string v = row.text(*c);
    if (!settings::is_valid_utf8(v)) return make_error("Invalid UTF-8 in column " + std::string(name));
    return std::optional<std::string>(std::move(v));
  };

  HistoryEntry e;
  auto id = integer("id");
  if (!id) return id.error();
  e.id = *id;
  auto file_name = text("file_name", false);
  if (!file_name) return file_name.error();
  e.file_name = std::move(**file_name);
  auto ts = integer("timestamp");
  if (!ts) return ts.error();
  e.timestamp = *ts;
  auto saved = integer("saved");
  if (!saved) return saved.error();
  e.saved = *saved != 0;
  auto title = text("title", false);
  if (!title) return title.error();
  e.title = std::move(**title);
  auto transcript = text("transcription_text", false);
  if (!transcript) return transcript.error();
  e.transcription_text = std::move(**transcript);
  auto tidied = text("post_processed_text", true);
  if (!tidied) return tidied.error();
  e.post_processed_text = std::move(*tidied);
  auto prompt = text("post_process_prompt", true);
  if (!prompt) return prompt.error();
  e.post_process_prompt = std::move(*prompt);
  auto requested = integer("post_process_requested");
  if (!requested) return requested.error();
  e.post_process_requested = *requested != 0;
  return e;
}

std::string history_title(std::int64_t unix_seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  if (static_cast<std::int64_t>(t) != unix_seconds || !::localtime_r(&t, &tm) || tm.tm_mon < 0 ||
      tm.tm_mon > 11)
    return "Recording " + std::to_string(unix_seconds);
  // Written out rather than through strftime: the title is English whatever the process locale.
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %2d, %d - %2d:%02d%s", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

Status check_recording_name(const std::string& file_name) {
  const bool bare = !file_name.empty() && file_name != "." && file_name != ".." &&
                    file_name.find('/') == std::string::npos && file_name.find('\0') == std::string::npos;
  if (!bare)
    return make_error("\"" + file_name + "\" is not the name of a file in the dictation audio folder");
  return {};
}

// ---------------------------------------------------------------------------------------------
// The manager

HistoryManager::HistoryManager(HistoryOptions options)
    : options_(std::move(options)),
      recordings_dir_(options_.data_dir / kRecordingsFolder),
      database_(options_.data_dir / settings::kHistoryFile) {}

Result<std::shared_ptr<HistoryManager>> HistoryManager::create_in_app_data() {
  auto dir = app_data_dir();
  if (!dir) return dir.error();
  HistoryOptions options;
  options.data_dir = *dir;
  return create(std::move(options));
}

namespace {

// True when the folder's file system has next to no room left (a database that cannot grow its
// shared-memory index by one page fails with a bare "disk I/O error").
bool no_room_in(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  return std::uint64_t(st.f_bavail) * st.f_frsize < 256 * 1024;
}

}  // namespace

Result<std::shared_ptr<HistoryManager>> HistoryManager::create(HistoryOptions options) {
  const fs::path folder = options.data_dir;
  auto made = open_history(std::move(options));
  if (!made && no_room_in(folder))
    return make_error(std::string(kNoRoomForHistory) + " (" + folder.string() + "): " + made.message());
  return made;
}

Result<std::shared_ptr<HistoryManager>> HistoryManager::open_history(HistoryOptions options) {
  std::shared_ptr<HistoryManager> m(new HistoryManager(std::move(options)));

  std::error_code ec;
  if (!fs::exists(m->recordings_dir_, ec)) {
    if (auto made = audio::ensure_recordings_dir(m->recordings_dir_); !made) return made.error();
    log::debug(kTarget, "Created recordings directory: \"{}\"", m->recordings_dir_.string());
  }
  log::info(kTarget, "Initializing database at \"{}\"", m->database_.string());

  auto opened = open_plain(m->database_);
  if (!opened) return opened.error();
  sqlite::Database& db = *opened;

  // Older builds counted applied migrations in a table of their own; carry that count over once.
  auto legacy = db.query_int(
      "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND "
      "name='_sqlx_migrations'");
  if (legacy && *legacy != 0) {
    auto version = db.query_int("PRAGMA user_version");
    if (!version) return version.error();
    if (*version <= 0) {
      auto applied = db.query_int("SELECT COALESCE(MAX(version), 0) FROM _sqlx_migrations WHERE success = 1");
      if (applied && *applied >= 1) {
        const std::int64_t v = std::min<std::int64_t>(*applied, 1'000'000);
        log::info(kTarget, "Converting the migration bookkeeping of an older build: it records version {}",
                  v);
        if (auto set = db.exec(("PRAGMA user_version = " + std::to_string(v)).c_str()); !set)
          return set.error();
        log::info(kTarget, "Migration tracking converted: user_version set to {}", v);
      }
    }
  }

  auto migrated = sqlite::migrate(db, kMigrations, "history database");
  if (!migrated) return migrated.error();
  if (migrated->after > migrated->before)
    log::info(kTarget, "Database migrated from version {} to {}", migrated->before, migrated->after);
  else
    log::debug(kTarget, "Database already at latest version {}", migrated->after);
  return m;
}

std::int64_t HistoryManager::now() const {
  return options_.now ? options_.now() : std::int64_t(std::time(nullptr));
}

settings::AppSettings HistoryManager::settings() const {
  return options_.load_settings ? options_.load_settings() : settings::load_settings();
}

void HistoryManager::announce(const HistoryUpdatePayload& payload) const {
  Status sent =
      options_.emit ? options_.emit(payload) : commands::emit<commands::ev::HistoryUpdated>(payload);
  if (!sent) log::error(kTarget, "Failed to emit history-updated event: {}", sent.message());
}

Result<fs::path> HistoryManager::resolve_recording(const std::string& file_name) const {
  if (auto bare = check_recording_name(file_name); !bare) return bare.error();
  const fs::path path = recordings_dir_ / file_name;
  // A link in the folder must not lead the pages to a file elsewhere.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(path, ec);
    const fs::path folder = fs::weakly_canonical(recordings_dir_, ec);
    if (ec || target.parent_path() != folder)
      return make_error("\"" + file_name + "\" leads outside the dictation audio folder");
  }
  return path;
}

void HistoryManager::remove_recording_file(const std::string& file_name, const char* what) {
  if (auto bare = check_recording_name(file_name); !bare) {
    log::error(kTarget, "Not deleting the {} of a history entry: {}", what, bare.message());
    return;
  }
  const fs::path path = recordings_dir_ / file_name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // already gone
  // Removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0) {
    log::error(kTarget, "Failed to delete {} \"{}\": {}", what, path.string(), std::strerror(errno));
    return;
  }
  log::debug(kTarget, "Deleted {}: \"{}\"", what, path.string());
}

Result<HistoryEntry> HistoryManager::save_history_entry(const std::string& file_name,
                                                        const std::string& transcription_text,
                                                        bool post_process_requested,
                                                        std::optional<std::string> post_processed_text,
                                                        std::optional<std::string> post_process_prompt) {
  if (auto bare = check_recording_name(file_name); !bare) return bare.error();
  HistoryEntry e;
  e.file_name = file_name;
  e.timestamp = now();
  e.title = history_title(e.timestamp);
  e.transcription_text = transcription_text;
  e.post_processed_text = std::move(post_processed_text);
  e.post_process_prompt = std::move(post_process_prompt);
  e.post_process_requested = post_process_requested;
  {
    auto db = open_history_db(database_);
    if (!db) return db.error();
    auto st = db->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, "
        "transcription_text, post_processed_text, post_process_prompt, post_process_requested) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return st.error();
    st->bind(1, e.file_name)
        .bind(2, e.timestamp)
        .bind(3, 0)
        .bind(4, e.title)
        .bind(5, e.transcription_text)
        .bind(6, e.post_processed_text)
        .bind(7, e.post_process_prompt)
        .bind(8, e.post_process_requested ? 1 : 0);
    if (auto ran = st->run(); !ran) return ran.error();
    e.id = db->last_insert_rowid();
  }
  log::debug(kTarget, "Saved history entry with id {}", e.id);

  // The entry is stored whatever the sweep does; its failure must not make the dictation look lost.
  if (auto swept = cleanup_old_entries(e.id); !swept)
    log::error(kTarget, "The retention sweep after saving history entry {} failed: {}", e.id,
               swept.message());
  announce(HistoryUpdatePayload::added(e));
  return e;
}

namespace {
// The first entry `where` (a fixed clause; `id` bound as ?1 when given) selects, or none.
Result<std::optional<HistoryEntry>> read_one_entry(const std::filesystem::path& database, const char* where,
                                                   std::optional<std::int64_t> id = std::nullopt) {
  auto db = open_history_db(database);
  if (!db) return db.error();
  auto st = db->prepare(std::string(kSelectColumns) + " " + where);
  if (!st) return st.error();
  if (id) st->bind(1, *id);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<HistoryEntry>();
  auto e = map_history_row(*st);
  if (!e) return e.error();
  return std::optional<HistoryEntry>(std::move(*e));
}
}  // namespace

Result<std::optional<HistoryEntry>> HistoryManager::get_history_entry(std::int64_t id) const {
  return read_one_entry(database_, "WHERE id = ?1", id);
}

Result<std::optional<HistoryEntry>> HistoryManager::latest_completed_entry() const {
  return read_one_entry(database_, "WHERE transcription_text != '' ORDER BY timestamp DESC LIMIT 1");
}

Result<PaginatedHistory> HistoryManager::list_history_page(std::optional<std::int64_t> cursor,
                                                           std::optional<std::uint64_t> limit) const {
  auto db = open_history_db(database_);
  if (!db) return db.error();
  if (limit && *limit > kMaxPageSize) limit = kMaxPageSize;
  std::string sql = kSelectColumns;
  if (limit && cursor)
    sql += " WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
  else if (limit)
    sql += " ORDER BY id DESC LIMIT ?1";
  else
    sql += " ORDER BY id DESC";
  auto st = db->prepare(sql);
  if (!st) return st.error();
  if (limit && cursor)
    st->bind(1, *cursor).bind(2, std::int64_t(*limit + 1));
  else if (limit)
    st->bind(1, std::int64_t(*limit + 1));
  PaginatedHistory page;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    auto e = map_history_row(*st);
    if (!e) return e.error();
    page.entries.push_back(std::move(*e));
  }
  if (limit && page.entries.size() > *limit) {
    page.entries.resize(std::size_t(*limit));
    page.has_more = true;
  }
  return page;
}

Status HistoryManager::cleanup_old_entries(std::optional<std::int64_t> keep) {
  const settings::AppSettings s = settings();
  using P = settings::RecordingRetentionPeriod;
  if (s.recording_retention_period == P::never) return {};

  std::vector<std::pair<std::int64_t, std::string>> doomed;
  {
    auto db = open_history_db(database_);
    if (!db) return db.error();
    if (s.recording_retention_period == P::preserve_limit) {
      // Equal timestamps (two dictations in one second) keep the later-inserted row.
      auto st = db->prepare(
          "SELECT id, file_name FROM transcription_history WHERE saved = 0 ORDER BY timestamp DESC, id DESC");
      if (!st) return st.error();
      auto rows = read_id_names(*st);
      if (!rows) return rows.error();
      for (std::size_t i = 0; i < rows->size(); ++i) {
        if (i >= s.history_limit && (*rows)[i].first != keep) doomed.push_back(std::move((*rows)[i]));
      }
    } else {
      std::int64_t age = 0;
      if (s.recording_retention_period == P::days3) age = 259200;
      if (s.recording_retention_period == P::weeks2) age = 1209600;
      if (s.recording_retention_period == P::months3) age = 7776000;
      auto st =
          db->prepare("SELECT id, file_name FROM transcription_history WHERE saved = 0 AND timestamp < ?1");
      if (!st) return st.error();
      st->bind(1, now() - age);
      auto rows = read_id_names(*st);
      if (!rows) return rows.error();
      for (auto& row : *rows)
        if (row.first != keep) doomed.push_back(std::move(row));
    }
  }
  auto removed = delete_history_entries(doomed);
  if (!removed) return removed.error();
  if (*removed > 0) {
    if (s.recording_retention_period == P::preserve_limit)
      log::debug(kTarget, "Cleaned up {} old history entries by count", *removed);
    else
      log::debug(kTarget, "Cleaned up {} old history entries based on retention period", *removed);
  }
  return {};
}

Result<std::uint64_t> HistoryManager::delete_history_entries(
    const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  if (rows.empty()) return std::uint64_t{0};
  auto db = open_history_db(database_);
  if (!db) return db.error();
  auto del = db->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!del) return del.error();
  auto shared = db->prepare("SELECT 1 FROM transcription_history WHERE file_name = ?1 LIMIT 1");
  if (!shared) return shared.error();
  // Names that more than one row holds, found in one pass: only those need a look after each delete,
  // so a large sweep does not scan the table once per row.
  std::set<std::string, std::less<>> named_twice;
  {
    auto twice =
        db->prepare("SELECT file_name FROM transcription_history GROUP BY file_name HAVING COUNT(*) > 1");
    if (!twice) return twice.error();
    auto names = read_names(*twice);
    if (!names) return names.error();
    named_twice = std::move(*names);
  }
  std::uint64_t removed = 0;
  for (const auto& [id, file_name] : rows) {
    del->reset();
    if (auto ran = del->bind(1, id).run(); !ran) return ran.error();

    if (auto bare = check_recording_name(file_name); !bare) {
      log::error(kTarget, "Not deleting the WAV file of history entry {}: {}", id, bare.message());
      continue;
    }
    // Another row naming the same file keeps it.
    if (named_twice.count(file_name)) {
      shared->reset();
      auto row = shared->bind(1, file_name).step();
      if (!row) return row.error();
      if (*row) continue;
    }

    const fs::path path = recordings_dir_ / file_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (::unlink(path.c_str()) != 0) {
      log::error(kTarget, "Failed to delete WAV file \"{}\": {}", path.string(), std::strerror(errno));
      continue;
    }
    log::debug(kTarget, "Deleted old WAV file: \"{}\"", path.string());
    ++removed;
  }
  return removed;
}

Status HistoryManager::toggle_history_entry_saved(std::int64_t id) {
  bool now_saved = false;
  {
    auto db = open_history_db(database_);
    if (!db) return db.error();
    // One statement, so two toggles at the same moment cannot both write the same mark.
    auto st = db->prepare("UPDATE transcription_history SET saved = NOT saved WHERE id = ?1 RETURNING saved");
    if (!st) return st.error();
    auto row = st->bind(1, id).step();
    if (!row) return row.error();
    if (!*row) return make_error("Query returned no rows");
    now_saved = st->int64(0) != 0;
    if (auto ran = st->run(); !ran) return ran.error();
  }
  log::debug(kTarget, "Toggled saved status for entry {}: {}", id, now_saved);
  announce(HistoryUpdatePayload::toggled(id));
  return {};
}

Status HistoryManager::delete_history_entry(std::int64_t id) {
  auto entry = get_history_entry(id);
  if (!entry) return entry.error();
  bool deleted = false;
  bool file_shared = false;
  {
    auto db = open_history_db(database_);
    if (!db) return db.error();
    auto st = db->prepare("DELETE FROM transcription_history WHERE id = ?1");
    if (!st) return st.error();
    if (auto ran = st->bind(1, id).run(); !ran) return ran.error();
    deleted = db->changes() > 0;
    if (*entry) {
      auto shared = db->prepare("SELECT 1 FROM transcription_history WHERE file_name = ?1 LIMIT 1");
      if (!shared) return shared.error();
      auto row = shared->bind(1, (*entry)->file_name).step();
      file_shared = row && *row;
    }
  }
  // The row goes first: a failure in between leaves a file without a row, never a row without audio.
  if (*entry && !file_shared) remove_recording_file((*entry)->file_name, "audio file");
  log::debug(kTarget, "Deleted history entry with id: {}", id);
  if (deleted) announce(HistoryUpdatePayload::deleted(id));
  return {};
}

Result<std::string> HistoryManager::get_audio_file_path(const std::string& file_name) const {
  auto path = resolve_recording(file_name);
  if (!path) return path.error();
  std::string text = path->string();
  if (!settings::is_valid_utf8(text)) return make_error("Invalid file path");
  return text;
}

Result<HistoryEntry> HistoryManager::update_history_transcription(
    std::int64_t id, const std::string& transcription_text, std::optional<std::string> post_processed_text,
    std::optional<std::string> post_process_prompt) {
  Result<HistoryEntry> entry = make_error("");
  {
    auto db = open_history_db(database_);
    if (!db) return db.error();
    auto st = db->prepare(
        "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
        "post_process_prompt = ?3 WHERE id = ?4");
    if (!st) return st.error();
    st->bind(1, transcription_text).bind(2, post_processed_text).bind(3, post_process_prompt).bind(4, id);
    if (auto ran = st->run(); !ran) return ran.error();
    if (db->changes() == 0) return make_error("History entry " + std::to_string(id) + " not found");
    auto read = db->prepare(std::string(kSelectColumns) + " WHERE id = ?1");
    if (!read) return read.error();
    auto row = read->bind(1, id).step();
    if (!row) return row.error();
    if (!*row) return make_error("Query returned no rows");
    entry = map_history_row(*read);
    if (!entry) return entry.error();
  }
  log::debug(kTarget, "Updated transcription for history entry {}", id);
  announce(HistoryUpdatePayload::updated(*entry));
  return entry;
}

Status HistoryManager::update_history_limit(std::uint64_t limit) {
  auto written = settings::update_settings([&](settings::AppSettings& s) -> Status {
    s.history_limit = limit;
    return {};
  });
  if (!written) return written.error();
  return cleanup_old_entries();
}

Status HistoryManager::update_recording_retention_period(const std::string& period) {
  std::optional<settings::RecordingRetentionPeriod> value;
  using P = settings::RecordingRetentionPeriod;
  for (auto [word, p] :
       {std::pair{"never", P::never}, std::pair{"preserve_limit", P::preserve_limit},
        std::pair{"days3", P::days3}, std::pair{"weeks2", P::weeks2}, std::pair{"months3", P::months3}}) {
    if (period == word) value = p;
  }
  if (!value) return make_error("Invalid retention period: " + period);
  auto written = settings::update_settings([&](settings::AppSettings& s) -> Status {
    s.recording_retention_period = *value;
    return {};
  });
  if (!written) return written.error();
  return cleanup_old_entries();
}

}  // namespace pravik::history
