// Parsing and matching of console log directives.
#include "app/logging/log_filter.h"

#include <cstdlib>

namespace pravik::logging {
namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// "off" is 0; error..trace are 1..5; numbers 0..5 are taken as the same scale.
std::optional<int> parse_level(std::string_view word) {
  std::string w;
  for (char c : word) w.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  if (w == "off") return 0;
  if (w == "error") return 1;
  if (w == "warn" || w == "warning") return 2;
  if (w == "info") return 3;
  if (w == "debug") return 4;
  if (w == "trace") return 5;
  if (w.size() == 1 && w[0] >= '0' && w[0] <= '5') return w[0] - '0';
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.'))
      return false;
  }
  return !t.empty();
}

}  // namespace

LogFilter LogFilter::info_default() {
  LogFilter f;
  f.directives_.push_back({"", 3});
  return f;
}

Result<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::string_view spec = text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    spec = text.substr(0, slash);
    f.pattern_text_ = std::string(text.substr(slash + 1));
    try {
      f.pattern_.emplace(f.pattern_text_);
    } catch (const std::regex_error& e) {
      return make_error("invalid message pattern '" + f.pattern_text_ + "' (" + e.what() + ")");
    }
  }
  bool any = false;
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto comma = spec.find(',', start);
    std::string_view part =
        trim(spec.substr(start, comma == std::string_view::npos ? spec.npos : comma - start));
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.directives_.push_back({"", *lvl});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), 5});
      } else {
        return make_error("invalid directive '" + std::string(part) + "'");
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      std::string_view level = trim(part.substr(eq + 1));
      if (part.find('=', eq + 1) != std::string_view::npos) {
        return make_error("invalid directive '" + std::string(part) + "'");
      }
      auto lvl = parse_level(level);
      if (!lvl) return make_error("invalid level '" + std::string(level) + "'");
      if (!target.empty() && !valid_target(target)) {
        return make_error("invalid target '" + std::string(target) + "'");
      }
      f.directives_.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) f.directives_.push_back({"", 1});
  return f;
}

bool LogFilter::allows_level(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.prefix.size()) != d.prefix) continue;
    // Among equal prefixes the later directive wins, as with repeated settings.
    if (!best || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  if (!best) return false;  // a directive list naming only other targets hides the rest
  return int(level) <= best->max_level;
}

bool LogFilter::allows(log::Level level, std::string_view target, std::string_view message) const {
  if (!allows_level(level, target)) return false;
  if (pattern_) return std::regex_search(message.begin(), message.end(), *pattern_);
  return true;
}

LogFilter console_filter_from_environment(std::string* warning) {
  const char* raw = std::getenv(kLogFilterVariable);
  if (!raw || trim(raw).empty()) return LogFilter::info_default();
  auto parsed = LogFilter::parse(raw);
  if (!parsed) {
    if (warning) {
      *warning = std::string("The log filter ") + kLogFilterVariable + "='" + raw +
                 "' could not be parsed: " + parsed.message() +
                 ". Falling back to info-level console logging";
    }
    return LogFilter::info_default();
  }
  return std::move(parsed).value();
}

}  // namespace pravik::logging
