// The menu builder (see tray_menu.h). Positions count over the top level after each step, as the
// order of insertions is what fixes the final layout.
#include "app/tray/tray_menu.h"

#include <algorithm>

#include "app/shortcuts/canonical.h"
#include "app/tray/tray_i18n.h"

namespace pravik::tray {
namespace {

using shell::tray::MenuEntry;
using Kind = MenuEntry::Kind;

constexpr const char* kProduct = "Pravik";
constexpr const char* kVersion = "1.0.0";

MenuEntry item(std::string id, std::string text, bool enabled = true,
               std::optional<std::string> accel = std::nullopt) {
  MenuEntry e;
  e.kind = Kind::item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  e.accelerator = std::move(accel);
  return e;
}

MenuEntry separator() {
  MenuEntry e;
  e.kind = Kind::separator;
  return e;
}

std::ptrdiff_t find(const std::vector<MenuEntry>& m, const std::string& id) {
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i].kind != Kind::separator && m[i].id == id) return std::ptrdiff_t(i);
  return -1;
}

void remove(std::vector<MenuEntry>& m, const std::string& id) {
  if (auto i = find(m, id); i >= 0) m.erase(m.begin() + i);
}

}  // namespace

bool TraySnapshot::same_menu(const TraySnapshot& o) const {
  return busy == o.busy && secure_input_warning == o.secure_input_warning && model_loaded == o.model_loaded &&
         update_checks_enabled == o.update_checks_enabled && updates_locked == o.updates_locked &&
         selected_model == o.selected_model && models == o.models && app_language == o.app_language &&
         update_version == o.update_version && capture_accelerators == o.capture_accelerators;
}

const std::array<CaptureRow, 8>& capture_table() {
  static const std::array<CaptureRow, 8> t{
      // The names Settings gives the same keys, so that one action has one name everywhere.
      {{"screenshot", "Screenshot of an area", "quick_screenshot"},
       {"fullscreen", "Screenshot of the whole screen", "quick_full_screen"},
       {"window", "Screenshot of a window", "quick_window"},
       {"annotate", "Mark up an area", "quick_annotate"},
       {"annotatescreen", "Mark up the whole screen", "quick_annotate_screen"},
       {"text", "Copy text from the screen", "quick_text"},
       {"video", "Record the screen", "video_record"},
       {"clipboard", "Clipboard history", "clipboard_panel"}}};
  return t;
}

std::optional<std::string> capture_accelerator(const std::string& shortcut) {
  const std::string canonical = shortcuts::normalize_shortcut(shortcut);
  std::vector<std::string> mods;
  std::optional<std::string> key;
  std::size_t i = 0;
  while (i <= canonical.size()) {
    auto plus = canonical.find('+', i);
    if (plus == std::string::npos) plus = canonical.size();
    std::string token = canonical.substr(i, plus - i);
    i = plus + 1;
    if (token.empty()) continue;
    for (const char* side : {"_left", "_right"})
      if (token.ends_with(side)) token.resize(token.size() - std::string_view(side).size());
    if (token == "shift") {
      mods.push_back("Shift");
    } else if (token == "option" || token == "alt") {
      mods.push_back("Alt");
    } else if (token == "control" || token == "ctrl") {
      mods.push_back("Ctrl");
    } else if (token == "command" || token == "super") {
      // The key macOS calls Command is the Super key here.
      mods.push_back("Super");
    } else {
      std::string k;
      if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0]))) {
        k = std::string(1, char(std::toupper(static_cast<unsigned char>(token[0]))));
      } else if (token.size() >= 2 && token.size() <= 3 && token[0] == 'f' &&
                 std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 token[1] != '0') {
        const int n = std::stoi(token.substr(1));
        if (n < 1 || n > 24) return std::nullopt;
        k = "F" + token.substr(1);
      } else {
        static const std::pair<const char*, const char*> kNamed[] = {{"up", "Up"},
                                                                     {"tab", "Tab"},
                                                                     {"end", "End"},
                                                                     {"down", "Down"},
                                                                     {"left", "Left"},
                                                                     {"home", "Home"},
                                                                     {"space", "Space"},
                                                                     {"enter", "Enter"},
                                                                     {"right", "Right"},
                                                                     {"escape", "Escape"},
                                                                     {"delete", "Delete"},
                                                                     {"pageup", "PageUp"},
                                                                     {"pagedown", "PageDown"},
                                                                     {"backspace", "Backspace"}};
        for (const auto& [from, to] : kNamed)
          if (token == from) k = to;
        if (k.empty()) return std::nullopt;
      }
      if (key) return std::nullopt;
      key = k;
    }
  }
  if (!key) return std::nullopt;
  std::string out;
  for (const auto& m : mods) out += m + "+";
  return out + *key;
}

void sort_models(std::vector<std::pair<std::string, std::string>>& models) {
  std::stable_sort(models.begin(), models.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
}

BuiltMenu build_tray_menu(const TraySnapshot& s) {
  const TrayTexts t = tray_texts(s.app_language);
  BuiltMenu out;
  out.version_text = std::string(kProduct) + " v" + kVersion;
  // Linux desktops use Ctrl where macOS uses Command for application keys.
  MenuEntry version = item("version", out.version_text, false);
  MenuEntry settings = item("settings", t.settings, true, "Ctrl+,");
  MenuEntry check = item("check_updates", t.check_updates, s.update_checks_enabled);
  MenuEntry copy = item("copy_last_transcript", t.copy_last_transcript);
  MenuEntry quit = item("quit", t.quit, true, "Ctrl+Q");
  auto& m = out.entries;
  if (s.busy) {
    m = {version,     separator(), item("cancel", t.cancel), separator(), copy, separator(), settings, check,
         separator(), quit};
  } else {
    MenuEntry sub;
    sub.kind = Kind::submenu;
    sub.id = "model_submenu";
    sub.text = t.model;
    for (const auto& [id, name] : s.models) {
      if (id == s.selected_model) sub.text = name;
      MenuEntry c;
      c.kind = Kind::check;
      c.id = "model_select:" + id;
      c.text = name;
      c.checked = id == s.selected_model;
      sub.children.push_back(std::move(c));
    }
    m = {version,     separator(), copy,
         separator(), sub,         item("unload_model", t.unload_model, s.model_loaded),
         separator(), settings,    check,
         separator(), quit};
  }
  if (s.updates_locked) remove(m, "check_updates");
  auto at = find(m, "settings");
  const std::size_t help_at = at >= 0 ? std::size_t(at) + 1 : 0;
  m.insert(m.begin() + std::ptrdiff_t(help_at), item("feedback_help", "Help"));
  m.insert(m.begin() + std::ptrdiff_t(help_at) + 1, item("feedback_open", "Send feedback…"));
  auto copy_at = find(m, "copy_last_transcript");
  std::size_t p = copy_at >= 0 ? std::size_t(copy_at) : std::min<std::size_t>(2, m.size());
  for (std::size_t i = 0; i < capture_table().size(); ++i) {
    const auto& row = capture_table()[i];
    m.insert(m.begin() + std::ptrdiff_t(p++),
             item(std::string("capture_") + row.key, row.text, true, s.capture_accelerators[i]));
  }
  m.insert(m.begin() + std::ptrdiff_t(p), separator());
  if (s.secure_input_warning) {
    const std::string text =
        t.secure_input_warning.empty() ? tray_texts("en").secure_input_warning : t.secure_input_warning;
    m.insert(m.begin() + std::min<std::ptrdiff_t>(2, std::ptrdiff_t(m.size())),
             item("secure_input_warning", text));
    m.insert(m.begin() + std::min<std::ptrdiff_t>(3, std::ptrdiff_t(m.size())), separator());
  }
  if (s.update_version) {
    remove(m, "check_updates");
    m.insert(m.begin(),
             item("update_open", std::string("Update to ") + kProduct + " " + *s.update_version + "…"));
    m.insert(m.begin() + 1, separator());
  }
  // The window's own way back, first under the name as on this desktop's other tray menus; placed
  // last so that the positions the steps above count from stay as they are.
  m.insert(m.begin() + find(m, "version") + 1, item("open", std::string("Open ") + kProduct));
  return out;
}

std::string tray_tooltip(const BuiltMenu& menu, const std::optional<std::string>& warning_text) {
  if (find(menu.entries, "secure_input_warning") < 0) return menu.version_text;
  return menu.version_text + " — " + warning_text.value_or("");
}

std::string tray_icon_key(TrayStatus status, bool dark, bool secure_input_warning, bool update_ready) {
  const char* suffix = dark ? "_dark.png" : ".png";
  std::string key;
  if (status == TrayStatus::idle && secure_input_warning)
    key = std::string("resources/tray_idle_warning") + suffix;
  else if (status == TrayStatus::recording)
    key = std::string("resources/tray_recording") + suffix;
  else if (status == TrayStatus::transcribing)
    key = std::string("resources/tray_transcribing") + suffix;
  else
    key = std::string("resources/tray_idle") + suffix;
  if (update_ready && (key == "resources/tray_idle.png" || key == "resources/tray_idle_dark.png"))
    key += "#update";
  return key;
}

}  // namespace pravik::tray
