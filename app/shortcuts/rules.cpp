// The shortcut rules and problem codes.
#include "app/shortcuts/rules.h"

#include <algorithm>

#include "app/shortcuts/canonical.h"
#include "keys/hotkey.h"

namespace pravik::shortcuts {
namespace {

bool is_modifier_part(std::string_view part) {
  std::string_view base = part.substr(0, part.find('_'));
  return base == "shift" || base == "alt" || base == "control" || base == "super";
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

ShortcutParts split_shortcut(std::string_view canonical) {
  ShortcutParts out;
  std::size_t start = 0;
  while (start <= canonical.size()) {
    std::size_t plus = canonical.find('+', start);
    if (plus == std::string_view::npos) plus = canonical.size();
    std::string part(canonical.substr(start, plus - start));
    start = plus + 1;
    if (part.empty()) continue;
    (is_modifier_part(part) ? out.modifiers : out.keys).push_back(std::move(part));
  }
  return out;
}

bool is_function_key(std::string_view key) {
  if (key.size() < 2 || key[0] != 'f') return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_reserved_shortcut(std::string_view canonical) {
  static constexpr std::string_view kSystem[] = {
      "shift+super+q",   "shift+super+z",   "alt+super+d",     "control+super+q",  "control+super+f",
      "shift+super+tab", "control+super+d", "alt+super+space", "alt+super+escape", "control+super+space"};
  const ShortcutParts p = split_shortcut(canonical);
  if (p.modifiers.size() == 1 && p.modifiers[0].substr(0, p.modifiers[0].find('_')) == "super" &&
      p.keys.size() == 1 && !is_function_key(p.keys[0]))
    return true;
  return std::find(std::begin(kSystem), std::end(kSystem), canonical) != std::end(kSystem);
}

std::vector<std::pair<std::string, std::string>> app_shortcut_keys() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : capture_shortcut_table())
    out.emplace_back(row.id, normalize_shortcut(current_capture_shortcut(row.id)));
  return out;
}

std::vector<std::string> occupied_keys(std::string_view id, std::string_view canonical_keys) {
  if (canonical_keys.empty()) return {};
  if (id == "clipboard_slots") {
    std::vector<std::string> out;
    for (int d = 1; d <= 9; ++d) out.push_back(std::string(canonical_keys) + "+" + std::to_string(d));
    return out;
  }
  return {std::string(canonical_keys)};
}

std::string shortcut_problem_text(const ShortcutProblem& p) {
  using C = ShortcutProblem::Code;
  std::string code;
  switch (p.code) {
    case C::unknown:
      code = "unknown";
      break;
    case C::needsModifier:
      code = "needsModifier";
      break;
    case C::needsKey:
      code = "needsKey";
      break;
    case C::needsNumber:
      code = "needsNumber";
      break;
    case C::reserved:
      code = "reserved";
      break;
    case C::taken:
      code = "taken:" + p.text;
      break;
    case C::unusable:
      code = "unusable:" + p.text;
      break;
  }
  return "pravik-shortcut:" + code;
}

Status check_binding_rules(const std::string& binding_id, const std::string& keys) {
  using C = ShortcutProblem::Code;
  if (blank(keys)) return make_error("Binding cannot be empty");
  const std::string c = normalize_shortcut(keys);
  if (c.empty()) return {};
  const ShortcutParts p = split_shortcut(c);
  if (p.modifiers.empty() && binding_id != "cancel") {
    for (const auto& k : p.keys)
      if (!is_function_key(k) && k != "fn") return make_error(shortcut_problem_text({C::needsModifier, {}}));
  }
  if (is_reserved_shortcut(c)) return make_error(shortcut_problem_text({C::reserved, {}}));
  for (const auto& [id, owned] : app_shortcut_keys()) {
    const auto occupied = occupied_keys(id, owned);
    if (std::find(occupied.begin(), occupied.end(), c) != occupied.end())
      return make_error(shortcut_problem_text({C::taken, id}));
  }
  return {};
}

Status validate_vakro_keys_shortcut(const std::string& text) {
  if (blank(text)) return make_error("Shortcut cannot be empty");
  auto h = keys::parse_hotkey(text);
  if (!h) return make_error("Invalid shortcut for VakroKeys: " + h.message());
  return {};
}

}  // namespace pravik::shortcuts
