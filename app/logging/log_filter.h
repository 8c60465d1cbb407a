// The console log filter: comma-separated directives, each a level alone ("debug"), a target prefix
// alone (all levels of it), or "prefix=level", optionally followed by "/pattern" that the message
// must match. The longest matching prefix decides a record's level.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace pravik::logging {

inline constexpr const char* kLogFilterVariable = "PRAVIK_LOG";

class LogFilter {
 public:
  // Passes info and above for every target.
  static LogFilter info_default();

  // Parses directive text; a text without any directive passes errors only.
  static Result<LogFilter> parse(std::string_view text);

  bool allows(log::Level level, std::string_view target, std::string_view message = {}) const;
  // Level test only (the message pattern is applied once the message exists).
  bool allows_level(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;  // empty: every target
    int max_level;       // 0: off, 1 error .. 5 trace
  };
  std::vector<Directive> directives_;
  std::optional<std::regex> pattern_;
  std::string pattern_text_;
};

// The console filter of a run: from the environment variable, with the fallbacks start-up needs.
// A value that does not parse is reported through `warning` and falls back to info.
LogFilter console_filter_from_environment(std::string* warning);

}  // namespace pravik::logging
