// The logging facade of the application core. Every message carries its module path as target
// ("vakro_app_lib::managers::audio") and is a whole sentence. Sinks (console, rotating file, pages)
// are installed by start-up; before that, messages go to standard error.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pravik::log {

// The prefix of every log target of the application. Log filter directives
// (PRAVIK_LOG=vakro_app_lib=debug), the log files people send in and the tests match on this exact text.
inline constexpr std::string_view kAppTarget = "vakro_app_lib";

namespace detail {
template <std::size_t N>
struct ModulePath {
  char text[N]{};
  consteval ModulePath(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};
template <ModulePath module>
inline constexpr auto app_target_text = [] {
  constexpr std::size_t module_size = sizeof(module.text) - 1;
  std::array<char, kAppTarget.size() + 2 + module_size> out{};
  std::size_t at = 0;
  for (char c : kAppTarget) out[at++] = c;
  out[at++] = ':';
  out[at++] = ':';
  for (std::size_t i = 0; i < module_size; ++i) out[at++] = module.text[i];
  return out;
}();
}  // namespace detail

// A module's target under the prefix, joined at compile time: app_target<"managers::audio"> is
// "vakro_app_lib::managers::audio".
template <detail::ModulePath module>
inline constexpr std::string_view app_target{detail::app_target_text<module>.data(),
                                             detail::app_target_text<module>.size()};

// Numbered as the file-level scale: error 1 .. trace 5.
enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);

// True when some sink would take a message of this level and target; lets callers skip formatting.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::trace, target)) write(Level::trace, target, fmt::format(f, std::forward<A>(a)...));
}

// A sink receives every record that passes its own filter. Start-up installs the console and file
// sinks; the shell adds the pages sink while debug logging is on.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};
using Sink = std::function<void(const Record&)>;
using SinkFilter = std::function<bool(Level, std::string_view target)>;

// Returns an id for remove_sink. Sinks are called under the facade's lock, one record at a time.
int add_sink(SinkFilter filter, Sink sink);
void remove_sink(int id);
void clear_sinks();

}  // namespace pravik::log
