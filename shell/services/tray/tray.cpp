// The AppIndicator tray icon (see tray.h).
#include "shell/services/tray/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/log.h"

namespace fs = std::filesystem;

namespace pravik::shell::tray {
namespace {

constexpr std::string_view kTarget = log::app_target<"tray">;
std::atomic<bool> g_no_host_logged{false};

std::string trim_token(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A private folder for the icon files: the tray host reads them by name from here.
Result<fs::path> make_icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
  std::string templ = (base / "pravik-tray-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return make_error("Could not make a folder for the tray icons");
  return fs::path(templ);
}

void add_to_default_icon_path(const fs::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count; ++i) present = present || dir == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Whether a session bus can be reached without starting one: a desktop session names it in the
// environment or keeps it at $XDG_RUNTIME_DIR/bus. Asking for the bus otherwise would launch a
// private one on the X display that no tray host watches.
bool session_bus_known() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

}  // namespace

bool status_notifier_watcher_present() {
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

bool parse_accelerator(const std::string& text, unsigned* key, unsigned* mods) {
  std::string gtk;
  std::string rest = text;
  std::string last;
  while (!rest.empty()) {
    auto plus = rest.find('+', 1);
    std::string token = trim_token(rest.substr(0, plus));
    rest = plus == std::string::npos ? "" : rest.substr(plus + 1);
    if (rest.empty()) {
      last = token;
      break;
    }
    if (token == "Ctrl")
      gtk += "<Control>";
    else if (token == "Shift")
      gtk += "<Shift>";
    else if (token == "Alt")
      gtk += "<Alt>";
    else if (token == "Super")
      gtk += "<Super>";
    else
      return false;
  }
  if (last.empty()) return false;
  static const std::map<std::string, std::string> kNames{{",", "comma"},
                                                         {"Up", "Up"},
                                                         {"Down", "Down"},
                                                         {"Left", "Left"},
                                                         {"Right", "Right"},
                                                         {"Tab", "Tab"},
                                                         {"End", "End"},
                                                         {"Home", "Home"},
                                                         {"Space", "space"},
                                                         {"Enter", "Return"},
                                                         {"Escape", "Escape"},
                                                         {"Delete", "Delete"},
                                                         {"PageUp", "Page_Up"},
                                                         {"PageDown", "Page_Down"},
                                                         {"Backspace", "BackSpace"}};
  auto named = kNames.find(last);
  gtk += named != kNames.end() ? named->second : last;
  guint k = 0;
  GdkModifierType m = GdkModifierType(0);
  gtk_accelerator_parse(gtk.c_str(), &k, &m);
  if (k == 0) return false;
  *key = k;
  *mods = m;
  return true;
}

struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_item;
  fs::path icon_dir;
  std::map<std::string, std::string> icon_names;  // key -> file name without ".png"
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  GtkAccelGroup* accel = nullptr;
  // Setting a check item's state fires "activate"; the menu being built must not send ids.
  bool building = false;

  ~Impl() {
    if (menu) g_object_unref(menu);
    if (indicator) g_object_unref(indicator);
    if (accel) g_object_unref(accel);
    std::error_code ec;
    if (!icon_dir.empty()) fs::remove_all(icon_dir, ec);
  }

  static void activated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->building) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pravik-id"));
    if (id && self->on_item) self->on_item(id);
  }

  GtkWidget* build(const std::vector<MenuEntry>& entries) {
    GtkWidget* m = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(m), accel);
    for (const auto& e : entries) {
      GtkWidget* w = nullptr;
      switch (e.kind) {
        case MenuEntry::Kind::separator:
          w = gtk_separator_menu_item_new();
          break;
        case MenuEntry::Kind::check:
          w = gtk_check_menu_item_new_with_label(e.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
          break;
        case MenuEntry::Kind::submenu:
          w = gtk_menu_item_new_with_label(e.text.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(e.children));
          break;
        case MenuEntry::Kind::item:
          w = gtk_menu_item_new_with_label(e.text.c_str());
          break;
      }
      if (e.kind != MenuEntry::Kind::separator) {
        g_object_set_data_full(G_OBJECT(w), "pravik-id", g_strdup(e.id.c_str()), g_free);
        gtk_widget_set_sensitive(w, e.enabled);
        items[e.id] = w;
        if (e.kind != MenuEntry::Kind::submenu) g_signal_connect(w, "activate", G_CALLBACK(activated), this);
        unsigned key = 0, mods = 0;
        // An accelerator GTK does not take is left off; the item shows without one.
        if (e.accelerator && parse_accelerator(*e.accelerator, &key, &mods))
          gtk_widget_add_accelerator(w, "activate", accel, key, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
      gtk_widget_show(w);
    }
    return m;
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(std::string id,
                                                   std::function<void(const std::string&)> on_item) {
  auto impl = std::make_unique<Impl>();
  auto dir = make_icon_folder();
  if (!dir) return dir.error();
  impl->icon_dir = *dir;
  impl->on_item = std::move(on_item);
  impl->accel = gtk_accel_group_new();
  if (!status_notifier_watcher_present() && !g_no_host_logged.exchange(true))
    log::warn(
        kTarget,
        "No system tray is running on this desktop (nothing owns org.kde.StatusNotifierWatcher on the "
        "session bus), so the Pravik icon is not shown; launch Pravik again to bring its window forward.");
  // Without a session bus there is nothing to show the item to; the icon then only keeps its state.
  if (!session_bus_known()) return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
  impl->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return make_error("The tray icon could not be made");
  // With no watcher the library shows a fallback status icon, and before each icon change it scans
  // the default theme's search path for this folder, reading past the list's end when the folder is
  // missing. Adding it first keeps that scan inside the list.
  add_to_default_icon_path(impl->icon_dir);
  app_indicator_set_icon_theme_path(impl->indicator, impl->icon_dir.c_str());
  app_indicator_set_title(impl->indicator, "Pravik");
  // The item needs a menu before the library registers it with the watcher.
  impl->menu = impl->build({});
  g_object_ref_sink(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

Status TrayIcon::set_icon(const std::string& key, const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return make_error("the image has no pixels");
  auto known = impl_->icon_names.find(key);
  if (known == impl_->icon_names.end()) {
    const std::string name = "pravik-tray-" + std::to_string(impl_->icon_names.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                 int(image.height), int(image.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    const std::string file = (impl_->icon_dir / (name + ".png")).string();
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return make_error("could not write its file: " + why);
    }
    known = impl_->icon_names.emplace(key, name).first;
  }
  if (impl_->indicator) app_indicator_set_icon_full(impl_->indicator, known->second.c_str(), "Pravik");
  return {};
}

Status TrayIcon::set_menu(const std::vector<MenuEntry>& entries) {
  impl_->building = true;
  impl_->items.clear();
  GtkWidget* menu = impl_->build(entries);
  impl_->building = false;
  g_object_ref_sink(menu);
  if (impl_->indicator) app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (impl_->menu) g_object_unref(impl_->menu);
  impl_->menu = menu;
  return {};
}

Status TrayIcon::set_tooltip(const std::string& text) {
  // The indicator protocol has no tooltip of its own; hosts show the title in its place.
  if (impl_->indicator) app_indicator_set_title(impl_->indicator, text.c_str());
  return {};
}

Status TrayIcon::set_visible(bool visible) {
  if (impl_->indicator)
    app_indicator_set_status(impl_->indicator,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

std::optional<std::string> TrayIcon::item_text(const std::string& id) const {
  auto it = impl_->items.find(id);
  if (it == impl_->items.end()) return std::nullopt;
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
  if (!label) return std::nullopt;
  return std::string(label);
}

}  // namespace pravik::shell::tray
