// The media server's request reader (see media_request.h).
#include "shell/services/media/media_request.h"

#include <algorithm>
#include <cctype>

namespace pravik::shell::media {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Visible ASCII only: a control byte or a space in a target is no request of a media player's.
bool plain_target(std::string_view t) {
  return !t.empty() && t.front() == '/' && std::all_of(t.begin(), t.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

}  // namespace

Result<MediaRequest> parse_media_request(std::string_view head) {
  if (head.size() > kMaxRequestHead) return make_error("the request is too long");
  MediaRequest r;
  bool first = true, has_host = false, has_range = false;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    if (first) {
      first = false;
      const auto a = line.find(' ');
      const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
        return make_error("the request line is malformed");
      const std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1),
                             version = line.substr(b + 1);
      if (method == "HEAD")
        r.head_only = true;
      else if (method != "GET")
        return make_error("only GET and HEAD are answered");
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return make_error("the HTTP version is not known");
      if (!plain_target(target)) return make_error("the path is malformed");
      r.target = std::string(target);
      continue;
    }
    if (line.empty()) return make_error("the head holds an empty line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return make_error("a header is malformed");
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return make_error("a header is malformed");
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }))
      return make_error("a header holds a control character");
    // Two of either could be read two ways: the request is refused.
    if (same_name(name, "Host")) {
      if (has_host) return make_error("the request names two hosts");
      has_host = true;
      r.host = std::string(value);
    } else if (same_name(name, "Range")) {
      if (has_range) return make_error("the request asks for two ranges");
      has_range = true;
      r.range = std::string(value);
    }
  }
  if (first) return make_error("the request is empty");
  return r;
}

}  // namespace pravik::shell::media
