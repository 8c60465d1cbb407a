// Rescue of a damaged history database: when the history manager cannot open "history.db" because
// the file is not a database or is corrupt, the file and its -wal/-shm side files are set aside
// under one unique name and a new, empty database is started; if that fails too, everything is put
// back. Also answers how many unsaved dictations a retention rule would delete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config/app_dirs.h"
#include "base/log.h"
#include "base/result.h"

namespace pravik::settings {

// The history database in the data folder; the history manager opens it by this name.
inline constexpr const char* kHistoryFile = "history.db";

using MovedFiles =
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;  // own path, aside path

// True when the error says the database file is damaged (SQLite's "file is not a database" or
// "database disk image is malformed", anywhere in the error text and its causes).
bool is_damaged_database_error(const Error& error);

// Moves set-aside files back to their own paths, last moved first; failures are logged and skipped.
void put_back_moved_files(const MovedFiles& moves);

// "history.db.unreadable-" + stamp.
std::string history_aside_name(const std::string& stamp);

// Sets "history.db" and its side files in folder aside under one unique name. Gives the moves made
// and the aside name; on a failed move the moves made so far are put back and the error given.
Result<std::pair<MovedFiles, std::string>> set_history_aside(const std::filesystem::path& folder);

void put_history_rescue_notice(std::string aside_name);
std::optional<std::string> take_history_rescue_notice();
// The page command: null, or the set-aside name as a string; empties the notice.
nlohmann::json history_rescue_take_notice();

// The page command: how many unsaved rows the rule would delete now (saturated at 2^32 - 1).
Result<uint32_t> history_would_delete(const std::string& period, uint32_t limit);
Result<uint32_t> history_would_delete_in(const std::filesystem::path& database, const std::string& period,
                                         uint32_t limit, int64_t now_seconds);

// Called when creating the history manager failed with error; create makes a manager over the data
// folder's "history.db". Gives a working manager over a new database, or the first error back.
template <class Manager>
Result<Manager> rescue_history(const Error& error, const std::function<Result<Manager>()>& create,
                               std::optional<std::filesystem::path> folder = std::nullopt) {
  constexpr std::string_view target = log::app_target<"brindlewave::history_rescue">;
  if (!is_damaged_database_error(error)) return error;
  log::error(target, "The history file is damaged ({}); setting it aside", error.message);
  if (!folder) {
    auto dir = app_data_dir();
    if (!dir.ok()) return error;
    folder = *dir;
  }
  auto aside = set_history_aside(*folder);
  if (!aside.ok()) {
    log::error(target, "Couldn't set the damaged history file aside: {}", aside.message());
    return error;
  }
  if (aside->first.empty()) return error;
  Result<Manager> fresh = create();
  if (!fresh.ok()) {
    log::error(target, "A new history file couldn't be opened either ({})", fresh.message());
    put_back_moved_files(aside->first);
    return error;
  }
  log::warn(target, "A new history file was started; the damaged one is {}", aside->second);
  put_history_rescue_notice(aside->second);
  return fresh;
}

}  // namespace pravik::settings
