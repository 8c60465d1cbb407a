// Language choice for the tray texts: the whole tag first, then its primary subtag, with the
// Chinese scripts and regions mapped to the simplified or traditional table.
#include "app/tray/tray_i18n.h"

#include <map>
#include <vector>

namespace pravik::tray {
namespace {

const std::map<std::string, TrayTexts>& table() {
  static const std::map<std::string, TrayTexts> t = {
#include "app/tray/tray_i18n_table.inc"
  };
  return t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

TrayTexts tray_texts(std::optional<std::string_view> language) {
  std::string tag = lower(language.value_or("en"));
  for (auto& c : tag)
    if (c == '_') c = '-';
  std::vector<std::string> subtags;
  for (std::size_t i = 0;;) {
    auto dash = tag.find('-', i);
    subtags.push_back(tag.substr(i, dash == std::string::npos ? std::string::npos : dash - i));
    if (dash == std::string::npos) break;
    i = dash + 1;
  }
  bool hant = false, hans = false, region = false;
  for (const auto& s : subtags) {
    hant |= s == "hant";
    hans |= s == "hans";
    region |= s == "tw" || s == "hk" || s == "mo";
  }
  for (const auto& [key, texts] : table())
    if (lower(key) == tag) return texts;
  std::string primary = subtags.front();
  if (primary == "yue")
    primary = hans ? "zh" : "zh-TW";
  else if (primary == "zh" && (hant || (region && !hans)))
    primary = "zh-TW";
  if (auto it = table().find(primary); it != table().end()) return it->second;
  return table().at("en");
}

}  // namespace pravik::tray
