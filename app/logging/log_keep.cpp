// Log folder resolution and pruning of rotated log files.
#include "app/logging/log_keep.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/config/app_dirs.h"
#include "app/logging/log_output.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace fs = std::filesystem;

namespace pravik::logging {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::log_keep">;

struct Candidate {
  fs::path path;
  fs::file_time_type::duration age;
  std::uint64_t size;
};

}  // namespace

Result<fs::path> app_log_dir() {
  if (portable_mode_settled()) {
    if (const auto& p = portable_data_dir()) return *p / "logs";
  }
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / kAppIdentifier / "logs";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return make_error("unknown path");
  return fs::path(home) / ".local" / "state" / kAppIdentifier / "logs";
}

bool is_prunable_name(std::string_view name) {
  // The stamped names RotatingLogFile gives: "<base>_..." ending in ".log".
  const std::size_t base = kLogFileBase.size();
  return name.size() >= base + 5 && name.starts_with(kLogFileBase) && name[base] == '_' &&
         name.ends_with(".log");
}

PruneReport prune_pass(const fs::path& dir, fs::file_time_type now) {
  PruneReport report;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return report;

  std::vector<Candidate> files;
  for (const auto& entry : it) {
    if (!is_prunable_name(entry.path().filename().string())) continue;
    std::error_code e1, e2;
    auto mtime = entry.last_write_time(e1);
    auto size = entry.file_size(e2);
    if (e1 || e2) continue;
    auto age = now > mtime ? now - mtime : fs::file_time_type::duration::zero();
    files.push_back({entry.path(), age, size});
  }
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.age < b.age; });

  const auto max_age =
      std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(kMaxAgeSeconds));
  std::uint64_t retained = 0;
  for (const auto& f : files) {
    if (f.age <= max_age && retained + f.size <= kMaxTotalBytes) {
      retained += f.size;
      continue;
    }
    std::error_code del;
    if (fs::remove(f.path, del) && !del) {
      log::info(kTarget, "Deleted an old log: {}", f.path.string());
      report.deleted.push_back(f.path);
    } else {
      log::warn(kTarget, "Could not delete the old log {}: {}", f.path.string(),
                del ? del.message() : std::string("it no longer exists"));
      report.failed.push_back(f.path);
    }
  }
  return report;
}

void prune_old_logs(fs::path dir) {
  for (;;) {
    prune_pass(dir, fs::file_time_type::clock::now());
    // sleep_until keeps the full interval even if the sleep is interrupted.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kInterval);
  }
}

void start_log_pruning() {
  auto dir = app_log_dir();
  if (!dir) return;
  (void)try_detach_thread("pruning old logs", [d = *dir] { prune_old_logs(d); });
}

}  // namespace pravik::logging
