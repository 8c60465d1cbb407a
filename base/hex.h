// Hexadecimal text to bytes, for the names the pages send inside a request's path (a file's path
// written as hex, so that no character of it can change what the request means).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pravik {

// The bytes `hex` spells two digits a byte (either case); nothing when it is empty, odd, longer
// than `max_chars` or holds anything else.
inline std::optional<std::string> decode_hex(std::string_view hex, std::size_t max_chars) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > max_chars) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace pravik
