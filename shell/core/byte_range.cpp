// Reading a Range header into the one byte range a page-scheme answer serves, and the Content-Range
// text of the answer (see byte_range.h). Media players ask for the part of a file they play next;
// a number in the header too large for 64 bits is clipped to the file or refused, never wrapped.
#include "shell/core/byte_range.h"

#include <limits>
#include <optional>

namespace pravik::shell {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only; a number too large for 64 bits counts as the largest, which every use below clips
// to the file (a last byte past the end, a suffix longer than the file) or refuses (a first byte
// past the end).
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  return v;
}

bool unit_is_bytes(std::string_view s) {
  constexpr std::string_view kBytes = "bytes";
  if (s.size() != kBytes.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((s[i] | 0x20) != kBytes[i]) return false;
  return true;
}

}  // namespace

ByteRange byte_range_for(std::string_view header, std::uint64_t size) {
  const ByteRange whole{ByteRange::Kind::whole, 0, size};
  const ByteRange refused{ByteRange::Kind::unsatisfiable, 0, 0};
  header = trimmed(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !unit_is_bytes(trimmed(header.substr(0, eq)))) return whole;
  const std::string_view spec = trimmed(header.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    // The last n bytes.
    auto n = number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return refused;
    const std::uint64_t length = *n < size ? *n : size;
    return {ByteRange::Kind::part, size - length, length};
  }
  auto first = number(a);
  if (!first) return whole;
  std::uint64_t last = kMax;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return whole;
    last = *l;
  }
  if (*first >= size) return refused;
  if (last >= size) last = size - 1;
  return {ByteRange::Kind::part, *first, last - *first + 1};
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
  if (range.kind == ByteRange::Kind::part)
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) +
           "/" + std::to_string(size);
  return "bytes */" + std::to_string(size);
}

}  // namespace pravik::shell
