// The line protocol of a running recording: one-line commands on standard input and one JSON object
// per line on standard output.
#pragma once

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace recorder {

enum class CommandKind { go, pause, resume, drop_take, discard, stop, draw_on, draw_off, mark, gone };

struct Command {
  CommandKind kind;
  nlohmann::json object;  // for mark and gone: the JSON object after the space
};

// The longest command line read; the application's mark and gone lines are a few hundred bytes.
inline constexpr std::size_t kMaxCommandLine = 1024 * 1024;
// How deep a mark's or gone's object may nest: the recorder copies and writes it by recursion, one
// stack frame per level, and the application's own marks are two levels deep.
inline constexpr std::size_t kMaxMarkDepth = 64;

enum class LineRead { line, too_long, end };

// Reads the next line into `line` without its line feed. A line longer than `limit` is read to its
// end but not kept (`line` holds only its first bytes) and answers too_long; `end` when the stream
// ends with nothing more.
LineRead read_command_line(std::istream& in, std::string& line, std::size_t limit = kMaxCommandLine);

// One line as read (its line feed already taken off; a carriage return before it is dropped here).
// Nothing for an unknown word, a mark or gone without exactly one JSON object (or one nested deeper
// than kMaxMarkDepth), or anything else.
std::optional<Command> parse_command(std::string_view line);

// How a line that was not a command is named in the recorder's log: its head only.
std::string line_for_log(std::string_view line);

// Writes one event line to standard output and flushes it; safe from any thread.
void emit(const nlohmann::ordered_json& event);
void emit_event(std::string_view name);
void emit_error(std::string_view message);

}  // namespace recorder
