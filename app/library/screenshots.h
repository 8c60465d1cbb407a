// The screenshots library: every screenshot of the user in one list, those of dictations (their
// story folders) and those of the clipboard history whose PNG looks like a screenshot, a picture in
// both listed once; the guard that keeps the screenshot commands to the program's own pictures; the
// PNG facts cache that spares unchanged files a second read; and the copy, save and edit steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_manager.h"
#include "app/library/readers.h"
#include "app/library/records.h"
#include "base/result.h"

namespace pravik::library {

namespace fs = std::filesystem;

inline constexpr const char* kNotOurScreenshot = "That is not one of Pravik\u2019s screenshots";
inline constexpr const char* kFileGone = "file-gone";
// History entries are read this many at a time.
inline constexpr std::uint64_t kHistoryPage = 100;

struct CachedFacts {
  std::int64_t size = 0;
  std::int64_t modified_ms = 0;
  PngFacts facts;
};
using FactsCache = std::map<std::string, CachedFacts>;

// The facts of a picture file, from the cache when its size and time are unchanged; none when its
// metadata cannot be read.
std::optional<CachedFacts> picture_facts(const fs::path& p, FactsCache& cache);

// The canonical path of a regular file under "stories" or "clips" of the data folder; "file-gone"
// when it does not resolve, else kNotOurScreenshot.
Result<fs::path> screenshot_guard(const std::string& path, const fs::path& data_dir);

// The screenshot's file name from its modification time (now when unreadable), as the desktop
// names its own: "Screenshot From 2027-01-03 04-44-51.png".
std::string default_screenshot_name(const fs::path& p);

using HistoryPageReader =
    std::function<Result<history::PaginatedHistory>(std::optional<std::int64_t> cursor, std::uint64_t limit)>;
Result<std::vector<Screenshot>> list_screenshots(const fs::path& data_dir, const HistoryPageReader& history);

// Copies to "<to>.part", then renames it to `to`; the part file is removed when either fails.
Status copy_via_part(const fs::path& from, const fs::path& to);

}  // namespace pravik::library
