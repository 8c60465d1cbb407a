// The dictation history: the SQLite file "history.db" with table `transcription_history`, one row per
// dictation, and the folder "recordings" beside it with one WAV file per dictation. The manager holds
// only the two paths; every operation opens its own connection (busy time-out, write-ahead log,
// secure delete) and closes it. The dictation pipeline calls save_history_entry after writing its
// WAV file; the page commands (register_commands.h) page, mark, delete and retry entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/event_records.h"
#include "app/history/history_entry.h"
#include "app/settings/app_settings.h"
#include "base/result.h"
#include "base/sqlite.h"

namespace pravik::history {

// The number of migrations; the file's user_version says how many were applied.
inline constexpr int kSchemaVersion = 4;
inline constexpr const char* kRecordingsFolder = "recordings";
// Page reads never return more than this many entries at once.
inline constexpr std::uint64_t kMaxPageSize = 100;
// How an error of create() begins when the disk holding the history has no room left: start-up
// goes on without the history then, rather than ending, and says so.
inline constexpr std::string_view kNoRoomForHistory = "There is no room left on the disk for the history";

// The nine keys in record order; an absent text as null.
nlohmann::ordered_json to_json(const HistoryEntry& entry);
void to_json(nlohmann::json& out, const HistoryEntry& entry);

struct PaginatedHistory {
  static constexpr const char* kTypeName = "PaginatedHistory";
  std::vector<HistoryEntry> entries;
  bool has_more = false;
};
void to_json(nlohmann::json& out, const PaginatedHistory& page);

// What the pages are told about a change: "added"/"updated" carry the entry, "deleted"/"toggled" the id.
using HistoryUpdatePayload = commands::HistoryUpdate<HistoryEntry>;
nlohmann::ordered_json to_json(const HistoryUpdatePayload& payload);

// One open connection, closed when it goes.
using HistoryDb = sqlite::Database;

// Opens "history.db" read-write (created when missing) with a busy time-out of 5000 ms, then asks
// for the write-ahead log and secure delete (a failure of those two is ignored).
Result<HistoryDb> open_history_db(const std::filesystem::path& database);

// Reads the nine columns of the current row by name.
Result<HistoryEntry> map_history_row(const sqlite::Statement& row);

// "January  5, 2026 -  3:07PM" in the local time zone; "Recording <seconds>" when the time has no
// calendar date.
std::string history_title(std::int64_t unix_seconds);

// A name the pages or the database give for a file of the recordings folder must be a bare file
// name: not empty, no separator, not "." or "..", no NUL. Refused with a sentence that names it.
Status check_recording_name(const std::string& file_name);

struct HistoryOptions {
  std::filesystem::path data_dir;  // the application data folder
  // The settings the retention rule reads; settings::load_settings when unset.
  std::function<settings::AppSettings()> load_settings;
  // Delivers a change to the pages; the typed event "history-update-payload" when unset.
  std::function<Status(const HistoryUpdatePayload&)> emit;
  // Unix seconds; the system clock when unset.
  std::function<std::int64_t()> now;
};

class HistoryManager {
 public:
  // Creates the recordings folder when missing and brings "history.db" up to the current schema.
  // On a full disk (SQLite cannot even make its shared-memory file) the error begins with
  // kNoRoomForHistory.
  static Result<std::shared_ptr<HistoryManager>> create(HistoryOptions options);
  // The same over the application data folder.
  static Result<std::shared_ptr<HistoryManager>> create_in_app_data();

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& database_path() const { return database_; }

  // Inserts the row of a finished dictation whose WAV file `file_name` (a bare name) already lies in
  // the recordings folder, then applies the retention rule, sparing the row just saved. A failed
  // sweep is logged; the stored entry is returned and announced all the same.
  Result<HistoryEntry> save_history_entry(const std::string& file_name, const std::string& transcription_text,
                                          bool post_process_requested,
                                          std::optional<std::string> post_processed_text = std::nullopt,
                                          std::optional<std::string> post_process_prompt = std::nullopt);

  Result<std::optional<HistoryEntry>> get_history_entry(std::int64_t id) const;

  // The newest entry by time whose transcription is not empty; none when there is no such entry.
  Result<std::optional<HistoryEntry>> latest_completed_entry() const;

  // Newest first by id; with a cursor only ids below it; the limit is capped at kMaxPageSize. Without
  // a limit every entry comes back.
  Result<PaginatedHistory> list_history_page(std::optional<std::int64_t> cursor,
                                             std::optional<std::uint64_t> limit) const;

  // Applies the retention rule of the settings once; `keep` is never removed.
  Status cleanup_old_entries(std::optional<std::int64_t> keep = std::nullopt);
  // Deletes the rows and then their WAV files; answers how many files were removed.
  Result<std::uint64_t> delete_history_entries(const std::vector<std::pair<std::int64_t, std::string>>& rows);

  Status toggle_history_entry_saved(std::int64_t id);
  Status delete_history_entry(std::int64_t id);
  // The full path of a recording named by the page, refused unless it stays inside the folder.
  Result<std::string> get_audio_file_path(const std::string& file_name) const;
  // Replaces an entry's three texts (both tidy columns every time) and announces the new entry.
  Result<HistoryEntry> update_history_transcription(std::int64_t id, const std::string& transcription_text,
                                                    std::optional<std::string> post_processed_text,
                                                    std::optional<std::string> post_process_prompt);

  // The settings' history_limit after a change through the page, then one sweep.
  Status update_history_limit(std::uint64_t limit);
  Status update_recording_retention_period(const std::string& period);

 private:
  explicit HistoryManager(HistoryOptions options);
  static Result<std::shared_ptr<HistoryManager>> open_history(HistoryOptions options);
  Result<std::filesystem::path> resolve_recording(const std::string& file_name) const;
  void remove_recording_file(const std::string& file_name, const char* what);
  void announce(const HistoryUpdatePayload& payload) const;
  std::int64_t now() const;
  settings::AppSettings settings() const;

  HistoryOptions options_;
  std::filesystem::path recordings_dir_;
  std::filesystem::path database_;
};

}  // namespace pravik::history
