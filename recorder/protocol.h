// The line protocol of a running recording: one-line commands on standard input and one JSON object
// per line on standard output.
#pragma once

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

// One line as read (its line feed already taken off; a carriage return before it is dropped here).
// Nothing for an unknown word, a mark or gone without exactly one JSON object, or anything else.
std::optional<Command> parse_command(std::string_view line);

// Writes one event line to standard output and flushes it; safe from any thread.
void emit(const nlohmann::ordered_json& event);
void emit_event(std::string_view name);
void emit_error(std::string_view message);

}  // namespace recorder
