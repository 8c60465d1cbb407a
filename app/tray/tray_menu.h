// The tray's desired state and the menu built from it: version, cancel or the model chooser, the
// capture actions with their shortcuts, copy last transcript, settings, help and feedback, update
// checks or the ready update, and quit. Pure: the apply step hands the entries to the shell.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/services/tray/tray.h"

namespace pravik::tray {

enum class TrayStatus : unsigned char { idle = 0, recording = 1, transcribing = 2 };

struct TraySnapshot {
  std::string selected_model;
  std::vector<std::pair<std::string, std::string>> models;  // (id, name), downloaded, by name
  std::string app_language;
  std::array<std::optional<std::string>, 8> capture_accelerators;
  std::optional<std::string> update_version;
  bool busy = false;
  bool secure_input_warning = false;
  bool model_loaded = false;
  bool update_checks_enabled = true;
  bool updates_locked = false;
  std::string icon;

  // Every field the menu shows (all but the icon).
  bool same_menu(const TraySnapshot& o) const;
};

struct CaptureRow {
  const char* key;
  const char* text;
  const char* shortcut_id;
};
const std::array<CaptureRow, 8>& capture_table();

// "super+shift+4" -> "Super+Shift+4"; nothing when the shortcut has no single key or an unknown token.
std::optional<std::string> capture_accelerator(const std::string& shortcut);

// The models as the menu lists them: ascending byte order of name, stable.
void sort_models(std::vector<std::pair<std::string, std::string>>& models);

struct BuiltMenu {
  std::vector<shell::tray::MenuEntry> entries;
  std::string version_text;
};
BuiltMenu build_tray_menu(const TraySnapshot& s);

// The tooltip: the version text, with " — " and the warning item's text when it is in the menu.
std::string tray_tooltip(const BuiltMenu& menu, const std::optional<std::string>& warning_text);

// The icon key of a status (the table of ten keys; "#update" only on the plain idle icons).
std::string tray_icon_key(TrayStatus status, bool dark, bool secure_input_warning, bool update_ready);

}  // namespace pravik::tray
