// JSON parse errors as Config errors.
#include "onnx/json.h"

#include <fmt/format.h>

namespace pravik::onnx {

OnnxResult<nlohmann::json> parse_json_text(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.N] " tag and its own position words.
    if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    if (auto colon = message.find(": "); message.rfind("parse error", 0) == 0 && colon != std::string::npos)
      message = "parse error: " + message.substr(colon + 2);
    std::size_t line = 0, column = 0;
    if (e.byte > 0) {
      line = 1;
      column = 0;
      for (std::size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
      }
      ++column;
    }
    if (line == 0) return OnnxModelError::config(message);
    return OnnxModelError::config(fmt::format("{} at line {} column {}", message, line, column));
  } catch (const nlohmann::json::exception& e) {
    // A number too large for any type, found while parsing, is a malformed file as well.
    std::string message = e.what();
    if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    return OnnxModelError::config(message);
  }
}

}  // namespace pravik::onnx
