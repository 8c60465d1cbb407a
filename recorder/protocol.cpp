// Reading, parsing and answering the recorder's line protocol.
#include "recorder/protocol.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace recorder {
namespace {

// The deepest nesting of arrays and objects in a JSON text, counted without building it (strings
// are stepped over, escapes and all), so a hostile line costs one pass and no recursion.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

LineRead read_command_line(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  if (!buffer) return LineRead::end;
  bool any = false, too_long = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (!any) return LineRead::end;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < limit)
      line.push_back(char(c));
    else
      too_long = true;
  }
  return too_long ? LineRead::too_long : LineRead::line;
}

std::string line_for_log(std::string_view line) {
  constexpr std::size_t kHead = 80;
  if (line.size() <= kHead) return std::string(line);
  return std::string(line.substr(0, kHead)) + "...";
}

std::optional<Command> parse_command(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  static constexpr std::pair<std::string_view, CommandKind> kWords[] = {
      {"go", CommandKind::go},           {"pause", CommandKind::pause},
      {"resume", CommandKind::resume},   {"drop-take", CommandKind::drop_take},
      {"discard", CommandKind::discard}, {"stop", CommandKind::stop},
      {"draw on", CommandKind::draw_on}, {"draw off", CommandKind::draw_off},
  };
  for (auto [word, kind] : kWords)
    if (line == word) return Command{kind, nullptr};
  for (auto [word, kind] : {std::pair{std::string_view("mark "), CommandKind::mark},
                            std::pair{std::string_view("gone "), CommandKind::gone}}) {
    if (line.substr(0, word.size()) != word) continue;
    if (nesting_depth(line.substr(word.size())) > kMaxMarkDepth) return std::nullopt;
    auto value = nlohmann::json::parse(line.substr(word.size()), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return Command{kind, std::move(value)};
  }
  return std::nullopt;
}

void emit(const nlohmann::ordered_json& event) {
  static std::mutex m;
  // Replacement characters keep one odd path from ending the whole protocol with an exception.
  std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lock(m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_event(std::string_view name) {
  emit({{"event", name}});
}

void emit_error(std::string_view message) {
  emit({{"event", "error"}, {"message", message}});
}

}  // namespace recorder
