// The clipboard history's read-only answers to the library (see reads.h).
#include "app/clipboard/reads.h"

#include <sys/stat.h>

#include <string_view>

#include "base/sqlite.h"

namespace pravik::clipboard {
namespace fs = std::filesystem;
namespace {

constexpr int kReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

Result<sqlite::Database> open_read_only(const fs::path& history_db) {
  auto db = sqlite::Database::open(history_db, kReadOnly);
  if (!db) return db.error();
  (void)db->busy_timeout(5000);
  return db;
}

}  // namespace

PinnedFiles pinned_clip_files(const fs::path& history_db) {
  PinnedFiles out;
  auto db = open_read_only(history_db);
  if (!db) {
    out.error = db.message();
    return out;
  }
  auto st = db->prepare("SELECT file_paths FROM clips WHERE pinned = 1 AND file_paths != ''");
  if (!st) return out;
  std::vector<std::string> files;
  for (;;) {
    auto row = st->step();
    if (!row) return out;
    if (!*row) break;
    if (st->column_type(0) != SQLITE_TEXT) return out;
    const std::string text = st->text(0);
    std::string_view v(text);
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t nl = v.find('\n', start);
      std::string_view line = v.substr(start, nl == std::string_view::npos ? v.npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) files.emplace_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  out.files = std::move(files);
  return out;
}

std::vector<fs::path> video_clip_files(const fs::path& history_db, std::int64_t limit) {
  std::vector<fs::path> out;
  auto db = open_read_only(history_db);
  if (!db) return out;
  auto st = db->prepare(
      "SELECT file_paths FROM clips WHERE kind = ?1 "
      "ORDER BY pinned DESC, copied_at DESC, id DESC LIMIT ?2");
  if (!st) return out;
  st->bind(1, "video").bind(2, limit);
  for (auto row = st->step(); row && *row; row = st->step()) {
    if (st->is_null(0)) continue;
    std::string v = st->text(0);
    std::string first = v.substr(0, v.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (!first.empty()) out.emplace_back(first);
  }
  return out;
}

Result<std::vector<ImageClipRow>> image_clips(const fs::path& history_db) {
  std::vector<ImageClipRow> out;
  struct stat st {};
  if (::stat(history_db.c_str(), &st) != 0) return out;
  auto db = open_read_only(history_db);
  if (!db) return db.error();
  auto rows = db->prepare(
      "SELECT id, text, source_name, pinned, image_path, thumb_path FROM clips "
      "WHERE kind = ?1 ORDER BY pinned DESC, copied_at DESC, id DESC");
  if (!rows) {
    if (rows.message().find("no such table") != std::string::npos) return out;
    return rows.error();
  }
  rows->bind(1, "image");
  for (;;) {
    auto row = rows->step();
    if (!row) return row.error();
    if (!*row) return out;
    ImageClipRow c;
    c.id = rows->int64(0);
    c.text = rows->optional_text(1).value_or("");
    c.source_name = rows->optional_text(2);
    c.pinned = rows->int64(3) != 0;
    c.image_path = rows->optional_text(4);
    c.thumb_path = rows->optional_text(5);
    out.push_back(std::move(c));
  }
}

}  // namespace pravik::clipboard
