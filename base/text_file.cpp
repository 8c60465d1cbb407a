// Whole-file reads and white-space trimming.
#include "base/text_file.h"

#include "base/placed_file.h"

namespace pravik {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // Opened without waiting and read only when it is a regular file under the cap: a FIFO, a device
  // or a huge file placed where a store belongs must not hold the reader (often start-up itself)
  // for ever or fill its memory.
  auto text = read_placed_file(path, kMaxTextFileBytes, Links::follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string trim_ascii_space(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

}  // namespace pravik
