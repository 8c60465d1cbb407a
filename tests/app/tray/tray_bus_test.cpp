// The tray icon on a real session bus: with a StatusNotifierWatcher started by the test (a small
// GDBus service owning org.kde.StatusNotifierWatcher), the item registers and its menu, read back
// over com.canonical.dbusmenu, carries the items in the user's language; without a watcher the
// program says so once.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/tray/tray_menu.h"
#include "base/log.h"
#include "menu_layout.h"
#include "shell/services/tray/tray.h"

using namespace pravik;

namespace {

void pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
}

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args) {
  GVariant* out = nullptr;
  bool finished = false;
  struct Ctx {
    GVariant** out;
    bool* finished;
  } ctx{&out, &finished};
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        GError* error = nullptr;
        *c->out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (error) g_error_free(error);
        *c->finished = true;
      },
      &ctx);
  pump_until([&] { return finished; });
  return out;
}

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

struct Watcher {
  GDBusConnection* bus = nullptr;
  guint owner = 0, object = 0;
  bool owned = false;
  std::string item_sender, item_path;
  GDBusNodeInfo* info = nullptr;

  Watcher() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
          auto* w = static_cast<Watcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* s = nullptr;
            g_variant_get(params, "(&s)", &s);
            w->item_sender = sender;
            w->item_path = s && s[0] == '/' ? s : "/StatusNotifierItem";
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer data) -> GVariant* {
          auto* w = static_cast<Watcher*>(data);
          const std::string p = prop;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          const gchar* none[] = {nullptr};
          const gchar* one[] = {w->item_sender.c_str(), nullptr};
          return g_variant_new_strv(w->item_sender.empty() ? none : one, -1);
        },
        nullptr,
        {}};
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    owner = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Watcher*>(d)->owned = true; }, nullptr,
        this, nullptr);
    pump_until([this] { return owned; });
  }
  ~Watcher() {
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
  }
};

// The labels of the menu's top level, from GetLayout, and each one's shortcut keys.
std::vector<std::string> top_labels(GVariant* layout,
                                    std::vector<std::vector<std::string>>* shortcuts = nullptr) {
  std::vector<std::string> out;
  for (auto& entry : pravik::testing::menu_top_level(layout)) {
    out.push_back(entry.separator ? "-" : entry.label);
    if (shortcuts) shortcuts->push_back(std::move(entry.shortcut));
  }
  return out;
}

class TrayBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
};

}  // namespace

// First in the file: the warning is said once per process.
TEST_F(TrayBus, WithoutAWatcherTheProgramSaysSoOnce) {
  std::mutex m;
  std::vector<std::string> lines;
  const int sink = log::add_sink([](log::Level, std::string_view) { return true; },
                                 [&](const log::Record& r) {
                                   std::lock_guard l(m);
                                   lines.emplace_back(r.message);
                                 });
  EXPECT_FALSE(shell::tray::status_notifier_watcher_present());
  auto a = shell::tray::TrayIcon::create("pravik-test-a", nullptr);
  auto b = shell::tray::TrayIcon::create("pravik-test-b", nullptr);
  ASSERT_TRUE(a && b);
  log::remove_sink(sink);
  std::size_t said = 0;
  for (const auto& l : lines)
    if (l.find("No system tray is running") != std::string::npos) {
      ++said;
      EXPECT_TRUE(l.ends_with(".")) << "a whole sentence: " << l;
    }
  EXPECT_EQ(said, 1u);
}

// Without a watcher the indicator library falls back to a status icon, which looks its icons up
// through the default icon theme: the icon folder must be on that theme's search path, once, before
// icon changes reach the fallback (the library reads past the path list when it is not).
TEST_F(TrayBus, WithoutAWatcherIconChangesReachTheFallbackIconFromItsFolder) {
  auto folders_on_path = [] {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
    std::vector<std::string> out;
    for (gint i = 0; i < count; ++i)
      if (std::string_view(path[i]).find("pravik-tray-") != std::string_view::npos) out.emplace_back(path[i]);
    g_strfreev(path);
    return out;
  };
  const auto before = folders_on_path().size();
  auto icon = shell::tray::TrayIcon::create("pravik-test-fallback", nullptr);
  ASSERT_TRUE(icon) << icon.message();
  EXPECT_EQ(folders_on_path().size(), before + 1) << "on the path before the library's timer runs";
  const std::vector<std::uint8_t> grey(32 * 32 * 4, 120), white(32 * 32 * 4, 255);
  // The fallback icon is made by a timer of the library's; run the loop past it between changes.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE((*icon)->set_icon("idle", {grey, 32, 32}));
    pump_until([] { return false; }, std::chrono::milliseconds(400));
    ASSERT_TRUE((*icon)->set_icon("recording", {white, 32, 32}));
    ASSERT_TRUE((*icon)->set_visible(round % 2 == 0));
    pump_until([] { return false; }, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(folders_on_path().size(), before + 1) << "and only once";
}

TEST_F(TrayBus, TheItemRegistersAndItsMenuCarriesTheItemsInTheUsersLanguage) {
  Watcher watcher;
  ASSERT_TRUE(watcher.owned);
  EXPECT_TRUE(shell::tray::status_notifier_watcher_present());
  std::vector<std::string> chosen;
  auto icon = shell::tray::TrayIcon::create("pravik", [&](const std::string& id) { chosen.push_back(id); });
  ASSERT_TRUE(icon) << icon.message();
  tray::TraySnapshot s;
  s.app_language = "ja";
  s.update_version = "1.4.0";
  s.capture_accelerators[0] = "Shift+Super+4";
  const auto menu = tray::build_tray_menu(s);
  ASSERT_TRUE((*icon)->set_menu(menu.entries));
  ASSERT_TRUE(
      (*icon)->set_icon("resources/tray_idle.png", {std::vector<std::uint8_t>(64 * 64 * 4, 200), 64, 64}));
  pump_until([&] { return !watcher.item_sender.empty(); });
  ASSERT_FALSE(watcher.item_sender.empty()) << "the item never registered with the watcher";

  GVariant* menu_prop =
      call(watcher.bus, watcher.item_sender, watcher.item_path, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu_prop, nullptr);
  GVariant* v = nullptr;
  g_variant_get(menu_prop, "(v)", &v);
  const std::string menu_path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(menu_prop);

  // The menu is exported after the main loop has run a little.
  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> shortcuts;
  pump_until([&] {
    GVariant* layout = call(watcher.bus, watcher.item_sender, menu_path, "com.canonical.dbusmenu",
                            "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    shortcuts.clear();
    labels = top_labels(layout, &shortcuts);
    g_variant_unref(layout);
    return labels.size() == menu.entries.size();
  });
  ASSERT_EQ(labels.size(), menu.entries.size());
  EXPECT_EQ(labels[0], "Update to Pravik 1.4.0…");
  EXPECT_EQ(labels[1], "-");
  EXPECT_EQ(labels[2], "Pravik v1.0.0");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "設定…"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "終了"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Help"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Screenshot of an area"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "アップデートを確認…"), labels.end())
      << "the ready update replaces the check";
  const auto shot = std::find(labels.begin(), labels.end(), "Screenshot of an area") - labels.begin();
  EXPECT_EQ(shortcuts[std::size_t(shot)], (std::vector<std::string>{"Shift", "Super", "4"}));

  // Choosing an item over the bus reaches the menu callback with its id.
  GVariant* layout = call(watcher.bus, watcher.item_sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  GVariant* first = g_variant_get_variant(g_variant_get_child_value(children, 0));
  gint32 first_id = 0;
  g_variant_get_child(first, 0, "i", &first_id);
  GVariant* r = call(watcher.bus, watcher.item_sender, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", first_id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  pump_until([&] { return !chosen.empty(); });
  EXPECT_EQ(chosen, std::vector<std::string>{"update_open"});
}
