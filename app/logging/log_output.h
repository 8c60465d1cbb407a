// The three log targets of a run: the console (standard output, or standard error in a headless
// run), the rotating file "pravik.log" in the log folder, and the pages while debug logging is on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/logging/log_filter.h"
#include "base/log.h"

namespace pravik::logging {

inline constexpr std::uint64_t kMaxLogFileBytes = 5'000'000;

// Process-wide switches read by the file and page targets from any logging thread.
// file_log_level uses the scale error 1 .. trace 5; a value above 5 counts as 5.
void set_file_log_level(int level);
int file_log_level();
void set_debug_logging(bool on);
bool debug_logging();

// "[2026-12-21][21:09:32][INFO][target] message" with the date and time in UTC.
std::string format_line(log::Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

// The log file's name before ".log" and before the stamp of a rotated one: the pruner (log_keep)
// deletes only files named so, and logs kept from earlier runs carry it.
inline constexpr std::string_view kLogFileBase = "pravik";

// The file target: appends lines to <dir>/pravik.log, and before a write would take the file past
// max_bytes (and at open when it is already that large) moves it to a stamped name that the pruner
// recognises ("pravik_YYYY-MM-DD_HH-MM-SS.log", with "_N" before ".log" when that name is taken).
class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path dir, std::string base = std::string(kLogFileBase),
                  std::uint64_t max_bytes = kMaxLogFileBytes,
                  std::function<std::chrono::system_clock::time_point()> clock = {});
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Returns false when the line could not be written (the folder is gone, the disk is full). A line
  // is written whole or not at all: a part that went in before the disk filled is cut off again.
  // Standard error says so when the file stops taking lines, and again when it takes them again.
  bool write_line(const std::string& line);
  std::filesystem::path current_path() const;

 private:
  bool open_locked();
  void rotate_locked();

  std::filesystem::path dir_;
  std::string base_;
  std::uint64_t max_bytes_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool failing_ = false;  // the last write failed
};

struct LogOutputOptions {
  bool headless = false;
  std::optional<std::filesystem::path> log_dir;  // nothing: no file target
  LogFilter console = LogFilter::info_default();
};

// Installs the console and file targets on the logging facade (replacing any earlier ones).
void install_log_output(const LogOutputOptions& options);

// The pages target: the shell installs a forwarder; records reach it only while debug logging is
// on and their level is at or below file_log_level.
// The forwarder runs under the logging lock and must not log itself.
void set_page_forwarder(std::function<void(const log::Record&)> forward);

}  // namespace pravik::logging
