// Setting a damaged history database aside, the history rescue notice, and the count behind the
// retention-rule warning of the settings page.
#include "app/settings/history_rescue.h"

#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <mutex>

#include "app/settings/file_moves.h"
#include "app/settings/settings_rescue.h"
#include "base/sqlite.h"

namespace pravik::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::history_rescue">;
constexpr const char* kSideSuffixes[] = {"", "-wal", "-shm"};

std::mutex g_notice_mutex;
std::optional<std::string> g_notice;

}  // namespace

bool is_damaged_database_error(const Error& error) {
  const std::string& text = error.message;
  return text.find("file is not a database") != std::string::npos ||
         text.find("database disk image is malformed") != std::string::npos;
}

void put_back_moved_files(const MovedFiles& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (auto st = move_no_replace(it->second, it->first); !st.ok())
      log::error(kTarget, "Couldn't put {} back: {}", it->first.string(), st.message());
  }
}

std::string history_aside_name(const std::string& stamp) {
  return std::string(kHistoryFile) + kUnreadableInfix + stamp;
}

Result<std::pair<MovedFiles, std::string>> set_history_aside(const fs::path& folder) {
  // One name for the database and its side files, taken by none of them already.
  const std::string aside = unique_aside_name(folder, history_aside_name(rescue_stamp()), {"-wal", "-shm"});
  MovedFiles moves;
  for (const char* suffix : kSideSuffixes) {
    const fs::path own = folder / (std::string(kHistoryFile) + suffix);
    struct stat st {};
    if (::lstat(own.c_str(), &st) != 0) continue;
    const fs::path to = folder / (aside + suffix);
    if (auto mv = move_no_replace(own, to); !mv.ok()) {
      put_back_moved_files(moves);
      return make_error(mv.message());
    }
    moves.emplace_back(own, to);
  }
  return std::make_pair(std::move(moves), aside);
}

void put_history_rescue_notice(std::string aside_name) {
  std::lock_guard lock(g_notice_mutex);
  g_notice = std::move(aside_name);
}

std::optional<std::string> take_history_rescue_notice() {
  std::lock_guard lock(g_notice_mutex);
  auto n = std::move(g_notice);
  g_notice.reset();
  return n;
}

nlohmann::json history_rescue_take_notice() {
  auto n = take_history_rescue_notice();
  if (!n) return nullptr;
  return *n;
}

Result<uint32_t> history_would_delete_in(const fs::path& database, const std::string& period, uint32_t limit,
                                         int64_t now) {
  auto db = sqlite::Database::open(database, SQLITE_OPEN_READONLY);
  if (!db) return db.error();
  (void)db->busy_timeout(5000);

  int64_t cutoff = 0;
  bool by_time = true;
  if (period == "days3") {
    cutoff = now - 259200;
  } else if (period == "weeks2") {
    cutoff = now - 1209600;
  } else if (period == "months3") {
    cutoff = now - 7776000;
  } else if (period == "preserve_limit") {
    by_time = false;
  } else {
    return uint32_t{0};
  }

  const char* sql = by_time ? "SELECT COUNT(*) FROM transcription_history WHERE saved = 0 AND timestamp < ?1"
                            : "SELECT COUNT(*) FROM transcription_history WHERE saved = 0";
  auto stmt = db->prepare(sql);
  if (!stmt) return stmt.error();
  if (by_time) stmt->bind(1, cutoff);
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return db->error();
  int64_t count = stmt->int64(0);
  if (!by_time) count = count > int64_t(limit) ? count - int64_t(limit) : 0;
  if (count < 0) count = 0;
  const int64_t max = std::numeric_limits<uint32_t>::max();
  return uint32_t(count > max ? max : count);
}

Result<uint32_t> history_would_delete(const std::string& period, uint32_t limit) {
  auto dir = app_data_dir();
  if (!dir.ok()) return dir.error();
  return history_would_delete_in(*dir / kHistoryFile, period, limit, int64_t(std::time(nullptr)));
}

}  // namespace pravik::settings
