// A D-Bus service of a test's own on the session bus, served from a thread with a main context of
// its own, as a desktop service answers from its own process: `start` connects, lets the test
// register its objects on the connection, owns the name and returns once the name is owned; `stop`
// ends the thread and closes the connection.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace pravik::testing {

class BusStandIn {
 public:
  void start(const char* name, const std::function<void(GDBusConnection*)>& register_objects) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, name, &register_objects, &ready] {
      g_main_context_push_thread_default(ctx_);
      bus_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      register_objects(bus_);
      g_bus_own_name_on_connection(
          bus_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer d) { static_cast<BusStandIn*>(d)->owned_ = true; },
          nullptr, this, nullptr);
      ready = true;
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    while (!ready || !owned_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void stop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  GDBusConnection* bus() const { return bus_; }
  // Where the test's own timers must run, beside the service's calls.
  GMainContext* context() const { return ctx_; }

 private:
  GDBusConnection* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> owned_{false};
};

}  // namespace pravik::testing
