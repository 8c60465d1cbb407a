// Where the log files live, and the background pruning of rotated logs: at most a week of them and
// at most 300,000,000 bytes, checked every six hours. The live "pravik.log" is never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::logging {

inline constexpr double kMaxAgeSeconds = 604800.0;
inline constexpr std::uint64_t kMaxTotalBytes = 300'000'000;
inline constexpr std::chrono::seconds kInterval{21600};

// Portable: "logs" in the portable data folder; otherwise $XDG_STATE_HOME/com.pravik.desktop/logs,
// falling back to ~/.local/state. Does not create the folder.
Result<std::filesystem::path> app_log_dir();

// "pravik_" ... ".log", at least 11 characters.
bool is_prunable_name(std::string_view name);

struct PruneReport {
  std::vector<std::filesystem::path> deleted;
  std::vector<std::filesystem::path> failed;
};

// One pass over the folder at the given wall-clock time.
PruneReport prune_pass(const std::filesystem::path& dir, std::filesystem::file_time_type now);

// The pruning thread's body: a pass now, then one every six hours, forever.
[[noreturn]] void prune_old_logs(std::filesystem::path dir);

// Starts the pruning thread when the log folder resolves; otherwise does nothing.
void start_log_pruning();

}  // namespace pravik::logging
