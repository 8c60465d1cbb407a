#include "recorder/protocol.h"

#include <cstdio>
#include <mutex>

namespace recorder {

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
