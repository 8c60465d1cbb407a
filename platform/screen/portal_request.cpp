// Portal requests (see portal.h). The Response signal is subscribed before the method is called, so
// an answer that comes at once is never missed; the subscription runs on a main context pushed for
// this thread alone, which this call iterates until the answer or the time limit.
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>

#include "platform/screen/portal_internal.h"

namespace pravik::platform::screen::portal {
namespace {

struct Waiting {
  GMainContext* context = nullptr;
  bool done = false;
  bool timed_out = false;
  std::uint32_t code = 2;
  Variant results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &w->code, &results);
  w->results.reset(results);
  w->done = true;
  g_main_context_wakeup(w->context);
}

gboolean on_time_limit(gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  w->timed_out = true;
  g_main_context_wakeup(w->context);
  return G_SOURCE_REMOVE;
}

std::string error_text(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

Result<Bus> session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return make_error("There is no session bus to reach the desktop portal: " + error_text(error));
  return Bus(bus);
}

std::uint32_t interface_version(GDBusConnection* bus, const char* interface) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return 0;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::uint32_t version =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  g_variant_unref(reply);
  return version;
}

std::string new_token(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

std::string handle_path(GDBusConnection* bus, std::string_view kind, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kObjectPath) + "/" + std::string(kind) + "/" + sender + "/" + token;
}

Answer request(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
               const std::string& token, std::chrono::milliseconds limit) {
  Answer answer;
  const std::string path = handle_path(bus, "request", token);
  Waiting w;
  w.context = g_main_context_new();
  g_main_context_push_thread_default(w.context);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, kBusName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &w, nullptr);
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kBusName, kObjectPath, interface, method, args, G_VARIANT_TYPE("(o)"),
                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (!reply) {
    answer.how = Ended::failed;
    answer.message = error_text(error);
  } else {
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Portals before version 0.9 chose the path themselves; it is then the reply's.
    const std::string given = handle;
    g_variant_unref(reply);
    if (given != path) answer.message = "the portal answered on an unexpected path " + given;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, on_time_limit, &w, nullptr);
    g_source_attach(timer, w.context);
    while (!w.done && !w.timed_out && answer.message.empty()) g_main_context_iteration(w.context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (w.done) {
      answer.how = w.code == 0 ? Ended::answered : w.code == 1 ? Ended::cancelled : Ended::refused;
      answer.results = std::move(w.results);
      answer.message.clear();
    } else if (w.timed_out) {
      answer.how = Ended::timed_out;
      g_dbus_connection_call_sync(bus, kBusName, path.c_str(), "org.freedesktop.portal.Request", "Close",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    } else {
      answer.how = Ended::failed;
    }
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  // Whatever the unsubscription still owes this context runs before the context goes.
  while (g_main_context_iteration(w.context, FALSE)) {
  }
  g_main_context_pop_thread_default(w.context);
  g_main_context_unref(w.context);
  return answer;
}

std::string failure_text(const Answer& answer, std::string_view what) {
  const std::string w(what);
  switch (answer.how) {
    case Ended::answered:
      return "";
    case Ended::cancelled:
      return w + " was cancelled";
    case Ended::refused:
      return "The desktop refused " + w;
    case Ended::timed_out:
      return "The desktop did not answer " + w + " in time";
    case Ended::failed:
      break;
  }
  return "The desktop portal could not start " + w + ": " + answer.message;
}

Result<Variant> call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
                     GUnixFDList** fds) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kBusName, kObjectPath, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
      fds, nullptr, &error);
  if (!reply) return make_error(error_text(error));
  return Variant(reply);
}

void close_session(GDBusConnection* bus, const std::string& session_path) {
  if (session_path.empty()) return;
  g_dbus_connection_call_sync(bus, kBusName, session_path.c_str(), "org.freedesktop.portal.Session", "Close",
                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

}  // namespace pravik::platform::screen::portal
