// normalize_shortcut and the capture shortcut table. The defaults are the Linux equivalents of the
// usual chords: Super+Shift with a digit for the captures, Super+Shift+V for the clipboard panel,
// Ctrl+Super with a digit for its paste keys, and Ctrl+Alt with a digit for the marker (Alt with a
// digit alone switches tabs in terminals and browsers).
#include "app/shortcuts/canonical.h"

#include <algorithm>
#include <mutex>

namespace pravik::shortcuts {
namespace {

std::mutex g_choices_mutex;
std::map<std::string, std::string> g_choices;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int modifier_rank(std::string_view part) {
  std::string_view base = part.substr(0, part.find('_'));
  if (base == "control") return 0;
  if (base == "alt") return 1;
  if (base == "shift") return 2;
  if (base == "super") return 3;
  return -1;
}

}  // namespace

std::string normalize_shortcut(std::string_view text) {
  std::vector<std::string> modifiers, keys;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    std::string part(trim(text.substr(start, plus - start)));
    start = plus + 1;
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string side;
    if (auto u = part.rfind('_'); u != std::string::npos) {
      std::string tail = part.substr(u + 1);
      if (tail == "left" || tail == "right") {
        side = tail;
        part.resize(u);
      }
    }
    if (part == "cmd" || part == "command" || part == "meta" || part == "super" || part == "win" ||
        part == "windows")
      part = "super";
    else if (part == "alt" || part == "opt" || part == "option")
      part = "alt";
    else if (part == "ctrl")
      part = "control";
    else if (part == "esc")
      part = "escape";
    else if (part == "return")
      part = "enter";
    if (!side.empty()) part += "_" + side;
    if (part.empty()) continue;
    auto& list = modifier_rank(part) >= 0 ? modifiers : keys;
    if (std::find(list.begin(), list.end(), part) == list.end()) list.push_back(part);
  }
  if (!keys.empty()) {
    std::vector<std::string> plain;
    for (auto m : modifiers) {
      m = m.substr(0, m.find('_'));
      if (std::find(plain.begin(), plain.end(), m) == plain.end()) plain.push_back(m);
    }
    modifiers = std::move(plain);
  }
  std::stable_sort(modifiers.begin(), modifiers.end(), [](const std::string& a, const std::string& b) {
    return modifier_rank(a) < modifier_rank(b);
  });
  std::string out;
  for (const auto* list : {&modifiers, &keys})
    for (const auto& p : *list) {
      if (!out.empty()) out += '+';
      out += p;
    }
  return out;
}

const std::vector<CaptureShortcutDefault>& capture_shortcut_table() {
  static const std::vector<CaptureShortcutDefault> table = {
      {"quick_screenshot", "super+shift+4"},      {"quick_full_screen", "super+shift+2"},
      {"quick_window", "super+shift+6"},          {"quick_annotate", "super+shift+3"},
      {"quick_annotate_screen", "super+shift+7"}, {"quick_text", "super+shift+1"},
      {"video_record", "super+shift+5"},          {"clipboard_panel", "super+shift+v"},
      {"clipboard_slots", "control+super"},       {"marker_pointer", "control+alt+1"},
      {"marker_draw", "control+alt+2"},
  };
  return table;
}

std::optional<std::string> default_capture_shortcut(std::string_view id) {
  for (const auto& row : capture_shortcut_table())
    if (id == row.id) return std::string(row.keys);
  return std::nullopt;
}

std::string current_capture_shortcut(std::string_view id) {
  auto def = default_capture_shortcut(id);
  if (!def) return {};
  std::lock_guard lock(g_choices_mutex);
  if (auto it = g_choices.find(std::string(id)); it != g_choices.end()) return it->second;
  return *def;
}

std::map<std::string, std::string> capture_choices() {
  std::lock_guard lock(g_choices_mutex);
  return g_choices;
}

void set_capture_choices(std::map<std::string, std::string> choices) {
  std::lock_guard lock(g_choices_mutex);
  g_choices = std::move(choices);
}

void set_capture_choice(const std::string& id, std::optional<std::string> keys) {
  std::lock_guard lock(g_choices_mutex);
  if (keys)
    g_choices[id] = *keys;
  else
    g_choices.erase(id);
}

}  // namespace pravik::shortcuts
