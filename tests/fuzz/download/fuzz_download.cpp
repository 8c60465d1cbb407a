// What download peers answer, without a peer: the bytes are lines of a response head and names a
// hub or catalogue hands over. The Content-Range and Content-Length readers must not overflow or
// accept what they should not, and every name the guards let through must stay inside the cache.
// The same bytes, taken whole, are a downloaded model file for the structure check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/file_download.h"
#include "app/models/http.h"
#include "app/models/hub_client.h"
#include "app/models/model_format.h"

namespace fs = std::filesystem;
using namespace pravik::models;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, int(input.size()), input.data());
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A name accepted as a path below the cache must have no step that leaves it.
void check_inside(const fs::path& relative, std::string_view input) {
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    fail("an accepted name is an absolute path", input);
  for (const auto& part : relative)
    if (part == "..") fail("an accepted name climbs out of the cache", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }

  http::Head head;
  for (std::string_view line : lines) {
    if (auto start = parse_content_range_start(line)) {
      if (line.substr(0, 5) != "bytes") fail("a Content-Range without the bytes unit was read", line);
    }
    const std::string s(line);
    // libcurl reads a scheme with one to three slashes ("https:/host"), so only the scheme is
    // compared here.
    const bool loopback = http::is_loopback_http(s);
    if (loopback && lower(line).rfind("http:", 0) != 0) fail("a non-http URL counted as loopback", line);
    if (http::is_allowed_url(s) && !loopback && lower(line).rfind("https:", 0) != 0)
      fail("a plain-text URL to another host was allowed", line);
    if (pravik::models::hub::valid_repo_id(s)) {
      const fs::path folder = hub::repo_folder("cache", s);
      check_inside(folder.lexically_relative("cache"), line);
      if (folder.parent_path() != "cache") fail("a repository id gives more than one folder", line);
    }
    if (hub::valid_repo_file(s)) check_inside(fs::path(s), line);
    if (hub::valid_revision(s)) check_inside(fs::path(s), line);
    if (hub::valid_commit(s) && s.size() != 40) fail("a commit of the wrong length was accepted", line);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      head.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  if (auto v = head.header("content-length")) {
    // The exact value when it is all digits and fits 64 bits, else nothing.
    std::optional<std::uint64_t> want;
    unsigned __int128 n = 0;
    bool digits = !v->empty();
    for (char c : *v) {
      if (c < '0' || c > '9' || n > UINT64_MAX) {
        digits = false;
        break;
      }
      n = n * 10 + unsigned(c - '0');
    }
    if (digits && n <= UINT64_MAX) want = std::uint64_t(n);
    auto got = head.content_length();
    if (got != want && !(want && !got && *want >= UINT64_MAX - 9)) fail("Content-Length misread", *v);
  }
  if (auto cr = head.header("content-range")) (void)parse_content_range_start(*cr);
  (void)http::status_text(long(size) - 1);

  // The check reads only inside the file, and an accepted file starts with one of the two magics.
  const std::string problem = model_file_problem(
      [&](std::uint64_t offset, char* out, std::size_t n) {
        if (offset > size || n > size - offset) fail("the model check read past the end", text);
        std::memcpy(out, data + offset, n);
        return true;
      },
      size);
  if (problem.empty() && text.substr(0, 4) != "GGUF" && text.substr(0, 4) != "lmgg")
    fail("a file without a model magic was accepted", text.substr(0, 4));
  return 0;
}
