// A stand-in for the desktop portal's GlobalShortcuts interface on a private session bus: it
// answers CreateSession and BindShortcuts through Request objects as the portal does, and 200 ms
// after each bind presses every bound shortcut for 300 ms (Activated, then Deactivated). With
// FAKE_PORTAL_SESSIONS=fail it lists the interface but fails every CreateSession, as a portal front
// end does that has no backend for it on this desktop.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kXml[] = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)xml";

GDBusNodeInfo* g_info = nullptr;
int g_sessions = 0;

std::string request_path(const gchar* sender, GVariant* options) {
  std::string s = sender + 1;
  for (char& c : s)
    if (c == '.') c = '_';
  const gchar* token = "t";
  g_variant_lookup(options, "handle_token", "&s", &token);
  return "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
}

struct Later {
  GDBusConnection* bus;
  std::string sender, path, session;
  std::vector<std::string> ids;
  GVariant* results;
  bool press;
  guint32 code = 0;
};

gboolean respond(gpointer data) {
  auto* l = static_cast<Later*>(data);
  g_dbus_connection_emit_signal(l->bus, l->sender.c_str(), l->path.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", l->code, l->results), nullptr);
  if (l->press) {
    auto* down = new Later(*l);
    g_timeout_add(
        200,
        [](gpointer d) -> gboolean {
          auto* p = static_cast<Later*>(d);
          for (const auto& id : p->ids)
            g_dbus_connection_emit_signal(
                p->bus, p->sender.c_str(), "/org/freedesktop/portal/desktop",
                "org.freedesktop.portal.GlobalShortcuts", "Activated",
                g_variant_new("(ost@a{sv})", p->session.c_str(), id.c_str(), guint64(1),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                nullptr);
          g_timeout_add(
              300,
              [](gpointer d2) -> gboolean {
                auto* q = static_cast<Later*>(d2);
                for (const auto& id : q->ids)
                  g_dbus_connection_emit_signal(
                      q->bus, q->sender.c_str(), "/org/freedesktop/portal/desktop",
                      "org.freedesktop.portal.GlobalShortcuts", "Deactivated",
                      g_variant_new("(ost@a{sv})", q->session.c_str(), id.c_str(), guint64(2),
                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                      nullptr);
                delete q;
                return G_SOURCE_REMOVE;
              },
              p);
          return G_SOURCE_REMOVE;
        },
        down);
  }
  delete l;
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
             const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Close") == 0) return g_dbus_method_invocation_return_value(inv, nullptr);
  if (g_strcmp0(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(params, 0);
    const std::string req = request_path(sender, options);
    const std::string session =
        "/org/freedesktop/portal/desktop/session/fake/s" + std::to_string(++g_sessions);
    g_dbus_connection_register_object(bus, session.c_str(), g_info->interfaces[1],
                                      new GDBusInterfaceVTable{on_call, nullptr, nullptr, {}}, nullptr,
                                      nullptr, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", req.c_str()));
    const char* sessions = std::getenv("FAKE_PORTAL_SESSIONS");
    const guint32 code = sessions && std::strcmp(sessions, "fail") == 0 ? 2u : 0u;
    g_idle_add(respond, new Later{bus, sender, req, session, {}, g_variant_builder_end(&b), false, code});
    g_variant_unref(options);
    return;
  }
  // BindShortcuts
  const gchar* session = nullptr;
  GVariant* list = nullptr;
  const gchar* parent = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &list, &parent, &options);
  std::vector<std::string> ids;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    ids.emplace_back(id);
    g_variant_unref(props);
  }
  const std::string req = request_path(sender, options);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", req.c_str()));
  g_idle_add(respond, new Later{bus, sender, req, session, ids,
                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), true});
  g_variant_unref(list);
  g_variant_unref(options);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                 gpointer) {
  return g_variant_new_uint32(1);
}

}  // namespace

int main() {
  g_info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  static GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", g_info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return 1;
  g_variant_unref(r);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
