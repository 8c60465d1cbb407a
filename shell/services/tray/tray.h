// The menu-bar icon on Linux: a StatusNotifierItem through libayatana-appindicator3, its menu a GTK
// menu that the library exports over com.canonical.dbusmenu. The application hands over plain
// records (an RGBA image, a list of menu entries); this file turns them into icon files and GTK
// items. Every call runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::shell::tray {

struct MenuEntry {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;  // "Ctrl+Shift+4"
  std::vector<MenuEntry> children;         // of a submenu

  bool operator==(const MenuEntry&) const = default;
};

struct Image {
  std::vector<std::uint8_t> rgba;  // rows from the top, 8 bits per channel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Whether a StatusNotifierWatcher owns its name on the session bus (a tray host can show the item).
bool status_notifier_watcher_present();

class TrayIcon {
 public:
  // `on_item` hears the id of every chosen item. Logs once, in a whole sentence, when no tray host
  // is on the bus; the icon is made anyway and shows as soon as one arrives.
  static Result<std::unique_ptr<TrayIcon>> create(std::string id,
                                                  std::function<void(const std::string&)> on_item);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The image is written once per key as a PNG into a private icon folder and shown by name.
  Status set_icon(const std::string& key, const Image& image);
  Status set_menu(const std::vector<MenuEntry>& entries);
  Status set_tooltip(const std::string& text);
  Status set_visible(bool visible);
  // The text of the item with this id as the current menu holds it.
  std::optional<std::string> item_text(const std::string& id) const;

 private:
  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses "Ctrl+Shift+4" into GTK's key and modifiers; false when GTK would not take it.
bool parse_accelerator(const std::string& text, unsigned* key, unsigned* mods);

}  // namespace pravik::shell::tray
