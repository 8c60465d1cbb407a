// Whole-file reads and white-space trimming.
#include "base/text_file.h"

#include <fstream>
#include <sstream>

namespace pravik {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string trim_ascii_space(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

}  // namespace pravik
