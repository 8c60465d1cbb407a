// Feed parsing and version order (see feed.h).
#include "shell/services/updater/feed.h"

#include <array>
#include <charconv>

namespace pravik::shell::updater {
namespace {

struct Parsed {
  std::array<unsigned long long, 3> core{};
  std::string pre;  // empty for a release
};

std::optional<Parsed> parse_version(std::string_view v) {
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Parsed p;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    p.pre = std::string(v.substr(dash + 1));
    if (p.pre.empty()) return std::nullopt;
    v = v.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    std::string_view part = i < 2 ? v.substr(0, dot) : v;
    if (part.empty() || part.size() > 18 || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), p.core[i]);
    if (i < 2) v.remove_prefix(dot + 1);
  }
  return p;
}

Result<std::string> text_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string())
    return make_error(std::string("The update feed has no \"") + key + "\"");
  return it->get<std::string>();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a), pb = parse_version(b);
  if (!pa || !pb) return std::nullopt;
  if (pa->core != pb->core) return pa->core < pb->core ? -1 : 1;
  if (pa->pre == pb->pre) return 0;
  if (pa->pre.empty()) return 1;
  if (pb->pre.empty()) return -1;
  return pa->pre < pb->pre ? -1 : 1;
}

Result<FeedEntry> parse_feed(std::string_view body, std::string_view platform) {
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return make_error("The update feed is not a JSON object");
  FeedEntry e;
  auto version = text_member(j, "version");
  if (!version) return version.error();
  e.version = *version;
  if (e.version.starts_with('v')) e.version.erase(0, 1);
  if (!parse_version(e.version))
    return make_error("The update feed's version \"" + *version + "\" is not a version");
  if (auto n = j.find("notes"); n != j.end() && n->is_string()) e.notes = n->get<std::string>();
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object())
    return make_error("The update feed lists no platforms");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return make_error("The update feed has no package for " + std::string(platform));
  auto url = text_member(*entry, "url");
  if (!url) return url.error();
  auto signature = text_member(*entry, "signature");
  if (!signature) return signature.error();
  e.url = *url;
  e.signature = *signature;
  e.raw = std::move(j);
  return e;
}

std::optional<std::string> comment_field(std::string_view comment, std::string_view key) {
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view token = comment.substr(i, end - i);
    if (token.size() > key.size() && token.starts_with(key) && token[key.size()] == ':')
      return std::string(token.substr(key.size() + 1));
    i = end;
  }
  return std::nullopt;
}

}  // namespace pravik::shell::updater
