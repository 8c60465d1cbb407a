// A tray host for tests of the real program: it owns org.kde.StatusNotifierWatcher on the session
// bus, as a desktop's panel does, and clicks menu items of the registered tray icon through
// com.canonical.dbusmenu as a user's click on the panel would. Each line read on standard input is
// the label of an item to click (in the top level or a submenu); for each it prints "clicked LABEL"
// or "missing LABEL" on standard output. It prints "item" once an icon has registered. The line
// "?menu" prints "menu " and the labels of the menu's top level joined by " | " ("-" for a
// separator). With --notices it is the desktop's notification service too, and prints "notice
// SUMMARY: BODY" for each notification it is sent.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "menu_layout.h"

namespace {

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

struct Host {
  GDBusConnection* bus = nullptr;
  std::string sender, path;
};
Host g_host;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
               GVariant* args) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(g_host.bus, dest.c_str(), path.c_str(), iface, method, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) g_error_free(error);
  return out;
}

// The id of the first enabled item labelled `label` below `node` ((ia{sv}av)), depth first; the
// mnemonic underscores of a label are not part of it.
std::optional<int> find_item(GVariant* node, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  std::optional<int> found;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) {
    std::string plain;
    for (const char* c = text; *c; ++c)
      if (*c != '_') plain += *c;
    if (plain == label) found = id;
  }
  for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_item(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

// The menu's layout from the registered item, or nothing.
GVariant* menu_layout(std::string* menu_path) {
  GVariant* menu_prop = call(g_host.sender, g_host.path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!menu_prop) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(menu_prop, "(v)", &v);
  *menu_path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(menu_prop);
  return call(g_host.sender, *menu_path, "com.canonical.dbusmenu", "GetLayout",
              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
}

void print_menu() {
  std::string path, line = "menu";
  GVariant* layout = g_host.sender.empty() ? nullptr : menu_layout(&path);
  if (!layout) return say("menu");
  const auto entries = pravik::testing::menu_top_level(layout);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string plain;
    for (char c : entries[i].label)
      if (c != '_') plain += c;
    line += (i == 0 ? " " : " | ") + (entries[i].separator ? std::string("-") : plain);
  }
  g_variant_unref(layout);
  say(line);
}

constexpr const char* kNoticesXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

void serve_notices(GDBusNodeInfo* info) {
  static guint32 next_id = 0;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer) {
        const std::string m = method;
        if (m == "Notify") {
          const gchar* summary = nullptr;
          const gchar* body = nullptr;
          g_variant_get_child(params, 3, "&s", &summary);
          g_variant_get_child(params, 4, "&s", &body);
          say(std::string("notice ") + (summary ? summary : "") + ": " + (body ? body : ""));
          return g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++next_id));
        }
        if (m == "GetCapabilities") {
          const gchar* caps[] = {"body", nullptr};
          return g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        }
        if (m == "GetServerInformation")
          return g_dbus_method_invocation_return_value(
              inv, g_variant_new("(ssss)", "tray_host", "test", "1", "1.2"));
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      nullptr,
      nullptr,
      {}};
  g_dbus_connection_register_object(g_host.bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(g_host.bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
}

void click(const std::string& label) {
  if (g_host.sender.empty()) return say("missing " + label);
  std::string menu_path;
  GVariant* layout = menu_layout(&menu_path);
  if (!layout) return say("missing " + label);
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  const auto id = find_item(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (!id) return say("missing " + label);
  GVariant* done = call(g_host.sender, menu_path, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
  if (!done) return say("missing " + label);
  g_variant_unref(done);
  say("clicked " + label);
}

gboolean on_line(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string label(line ? line : "");
  g_free(line);
  while (!label.empty() && (label.back() == '\n' || label.back() == '\r')) label.pop_back();
  if (label == "?menu")
    print_menu();
  else if (!label.empty())
    click(label);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  g_host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!g_host.bus) {
    std::fputs("tray_host: no session bus\n", stderr);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* inv, gpointer) {
        if (std::string(method) == "RegisterStatusNotifierItem") {
          const gchar* s = nullptr;
          g_variant_get(params, "(&s)", &s);
          const bool first = g_host.sender.empty();
          g_host.sender = sender;
          g_host.path = s && s[0] == '/' ? s : "/StatusNotifierItem";
          if (first) say("item");
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
         gpointer) -> GVariant* {
        const std::string p = prop;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        const gchar* none[] = {nullptr};
        const gchar* one[] = {g_host.sender.c_str(), nullptr};
        return g_variant_new_strv(g_host.sender.empty() ? none : one, -1);
      },
      nullptr,
      {}};
  g_dbus_connection_register_object(g_host.bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(
      g_host.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say("watching"); }, nullptr, nullptr, nullptr);
  GDBusNodeInfo* notices = g_dbus_node_info_new_for_xml(kNoticesXml, nullptr);
  if (argc > 1 && std::string(argv[1]) == "--notices") serve_notices(notices);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_line, loop);
  g_main_loop_run(loop);
  g_io_channel_unref(in);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  g_dbus_node_info_unref(notices);
  return 0;
}
