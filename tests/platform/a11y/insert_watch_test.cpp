// The insert watch against stand-ins of the accessibility bus on a private session bus: the bus's
// launcher gives the session bus's own address, the registry records who registered for which
// event, and the insertions are sent as toolkits send them, from another process (gdbus) and from
// this one, which must not count.
#include "platform/a11y/insert_watch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_stand_in.h"
#include "support/wait_until.h"

namespace pravik::a11y {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLauncherXml = R"xml(<node>
  <interface name="org.a11y.Bus"><method name="GetAddress"><arg type="s" direction="out"/></method></interface>
</node>)xml";
constexpr const char* kRegistryXml = R"xml(<node>
  <interface name="org.a11y.atspi.Registry">
    <method name="RegisterEvent"><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="s" direction="in"/></method>
    <method name="DeregisterEvent"><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

struct Registry {
  std::mutex m;
  std::vector<std::string> calls;  // "+event" and "-event"
  std::vector<std::string> calls_now() {
    std::lock_guard lock(m);
    return calls;
  }
};

void serve(testing::BusStandIn& service, const char* name, const char* xml, const char* path, void* data,
           GDBusInterfaceMethodCallFunc on_call) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  service.start(name, [&](GDBusConnection* bus) {
    GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, data, nullptr, nullptr);
  });
  g_dbus_node_info_unref(info);
}

void on_launcher(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                 GDBusMethodInvocation* call, gpointer) {
  g_dbus_method_invocation_return_value(call, g_variant_new("(s)", g_getenv("DBUS_SESSION_BUS_ADDRESS")));
}

void on_registry(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto* r = static_cast<Registry*>(data);
  const gchar* event = nullptr;
  g_variant_get_child(params, 0, "&s", &event);
  {
    std::lock_guard lock(r->m);
    r->calls.push_back((std::string(method) == "RegisterEvent" ? "+" : "-") + std::string(event));
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

// An insertion as another program sends it: a signal of its own connection. The sender is no
// child of this process (which the watch takes for one of its own windows' processes): the shell
// that starts it is gone before it sends. Returns once it has been sent.
void insert_from_another_program(const std::string& text, const char* kind = "insert") {
  GVariant* v = g_variant_ref_sink(g_variant_new_string(text.c_str()));
  gchar* printed = g_variant_print(v, FALSE);
  const std::string arg = "<" + std::string(printed) + ">";
  g_free(printed);
  g_variant_unref(v);
  char marker[] = "/tmp/pravik-a11y-sent-XXXXXX";
  const int fd = mkstemp(marker);
  ASSERT_GE(fd, 0);
  close(fd);
  std::remove(marker);
  gchar* quoted_arg = g_shell_quote(arg.c_str());
  const std::string emit = std::string(
                               "gdbus emit --session --object-path /org/a11y/atspi/accessible/7 --signal "
                               "org.a11y.atspi.Event.Object.TextChanged \"'") +
                           kind + "'\" 0 " + std::to_string(text.size()) + " " + quoted_arg + " '@a{sv} {}'";
  g_free(quoted_arg);
  gchar* quoted_emit = g_shell_quote(emit.c_str());
  const std::string cmd =
      std::string("sh -c '(sleep 0.2; sh -c \"$0\" >/dev/null; touch \"$1\") >/dev/null 2>&1 &' ") +
      quoted_emit + " " + marker;
  g_free(quoted_emit);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(pravik::testing::wait_until([&] { return std::filesystem::exists(marker); }, 10s)) << cmd;
  std::remove(marker);
}

class InsertWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    serve(launcher, "org.a11y.Bus", kLauncherXml, "/org/a11y/bus", nullptr, on_launcher);
    serve(registry_service, "org.a11y.atspi.Registry", kRegistryXml, "/org/a11y/atspi/registry", &registry,
          on_registry);
  }
  void TearDown() override {
    registry_service.stop();
    launcher.stop();
  }
  // An insertion sent by one of this program's own windows: here the registry's connection.
  void insert_from_this_program(const std::string& text) {
    g_dbus_connection_emit_signal(registry_service.bus(), nullptr, "/org/a11y/atspi/accessible/1",
                                  "org.a11y.atspi.Event.Object", "TextChanged",
                                  g_variant_new("(siiv@a{sv})", "insert", 0, static_cast<gint32>(text.size()),
                                                g_variant_new_string(text.c_str()),
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
  }
  testing::BusStandIn launcher, registry_service;
  Registry registry;
};

TEST_F(InsertWatch, RegistersForTheWatchOnlyAndHearsAnotherProgramsInsertion) {
  auto listener = InsertListener::connect(2s);
  ASSERT_TRUE(listener.ok()) << listener.message();
  std::atomic<int> seen{0};
  {
    auto watch = (*listener)->watch(
        "dictated words", [&] { ++seen; }, 2s);
    ASSERT_TRUE(watch.ok()) << watch.message();
    EXPECT_EQ(registry.calls_now(), std::vector<std::string>{"+object:text-changed:insert"});
    // A deletion of the same text, and another text, are no proof.
    insert_from_another_program("dictated words", "delete");
    insert_from_another_program("other words");
    insert_from_another_program("dictated words");
    EXPECT_TRUE(pravik::testing::wait_until([&] { return seen.load() > 0; }, 5s));
    // Seen once: later insertions of it say nothing more.
    insert_from_another_program("dictated words");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.load(), 1);
  }
  EXPECT_TRUE(pravik::testing::wait_until([&] { return registry.calls_now().size() == 2; }, 5s));
  EXPECT_EQ(registry.calls_now(),
            (std::vector<std::string>{"+object:text-changed:insert", "-object:text-changed:insert"}));
  // After the watch, nothing is heard.
  insert_from_another_program("dictated words");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.load(), 1);
}

TEST_F(InsertWatch, ThisProgramsOwnInsertionIsProofOnlyForItsOwnWindow) {
  auto listener = InsertListener::connect(2s);
  ASSERT_TRUE(listener.ok()) << listener.message();
  std::atomic<int> seen{0};
  auto watch = (*listener)->watch(
      "dictated words", [&] { ++seen; }, 2s);
  ASSERT_TRUE(watch.ok()) << watch.message();
  // One of this program's windows (here the registry's connection) inserts the text.
  insert_from_this_program("dictated words");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen.load(), 0);
  // The target's own insertion still counts.
  insert_from_another_program("dictated words");
  EXPECT_TRUE(pravik::testing::wait_until([&] { return seen.load() == 1; }, 5s));
  watch->reset();
  // Pasted into one of this program's own windows, its own insertion is the proof.
  auto own = (*listener)->watch(
      "dictated words", [&] { ++seen; }, 2s, true);
  ASSERT_TRUE(own.ok()) << own.message();
  insert_from_this_program("dictated words");
  EXPECT_TRUE(pravik::testing::wait_until([&] { return seen.load() == 2; }, 5s));
}

TEST(InsertWatchWithoutBus, ASessionWithoutTheAccessibilityBusOrItsRegistryCannotTell) {
  // No launcher on the bus: nothing to connect to (and nothing is started for it).
  auto none = InsertListener::connect(1s);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.message().find("no accessibility bus"), std::string::npos) << none.message();
  // A launcher without a registry: the watch cannot register.
  testing::BusStandIn launcher;
  serve(launcher, "org.a11y.Bus", kLauncherXml, "/org/a11y/bus", nullptr, on_launcher);
  auto listener = InsertListener::connect(1s);
  ASSERT_TRUE(listener.ok()) << listener.message();
  auto watch = (*listener)->watch(
      "words", [] {}, 1s);
  EXPECT_FALSE(watch.ok());
  launcher.stop();
}

}  // namespace
}  // namespace pravik::a11y
