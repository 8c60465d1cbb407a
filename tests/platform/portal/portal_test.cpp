// Portal requests against a stand-in portal on a private session bus: the stand-in runs on a
// connection and thread of its own; its Ask method answers through a Request object as the portal
// does, at once, later, never, cancelled or on a path of its own choosing, and its Pipe method
// replies with a file descriptor, as a screen cast's PipeWire remote comes.
#include "platform/portal/portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "support/bus_stand_in.h"

namespace pravik::portal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInterface = "org.freedesktop.portal.Stand";

constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.portal.Stand">
    <method name="Ask"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Pipe"><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
  </interface>
</node>)xml";

constexpr const char* kRequestXml = R"xml(<node>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
</node>)xml";

struct StandIn {
  std::atomic<int> closes{0};
  testing::BusStandIn service;
  GDBusNodeInfo* info = nullptr;
  GDBusNodeInfo* request_info = nullptr;

  void start() {
    info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    request_info = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
    service.start(kBusName, [this](GDBusConnection* bus) {
      static const GDBusInterfaceVTable vtable = {&StandIn::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
    });
  }
  void stop() {
    service.stop();
    g_dbus_node_info_unref(info);
    g_dbus_node_info_unref(request_info);
  }

  struct Later {
    StandIn* self;
    std::string sender, path, tag;
    uint32_t code;
  };
  static gboolean respond(gpointer data) {
    auto* l = static_cast<Later*>(data);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "tag", g_variant_new_string(l->tag.c_str()));
    g_dbus_connection_emit_signal(l->self->service.bus(), l->sender.c_str(), l->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", l->code, &b), nullptr);
    delete l;
    return G_SOURCE_REMOVE;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    if (std::string(method) == "Pipe") {
      int fds[2];
      if (pipe(fds) != 0 || write(fds[1], "!", 1) != 1) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no pipe");
        return;
      }
      close(fds[1]);
      GUnixFDList* list = g_unix_fd_list_new_from_array(fds, 1);  // takes the read end
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
      g_object_unref(list);
      return;
    }
    const gchar* how = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&s@a{sv})", &how, &options);
    const gchar* token = "none";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string caller = sender + 1;
    for (char& c : caller)
      if (c == '.') c = '_';
    const std::string path = std::string(kObjectPath) + "/request/" + caller + "/" + token;
    const std::string mode = how;
    g_variant_unref(options);
    if (mode == "elsewhere") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1"));
      return;
    }
    static const GDBusInterfaceVTable request_vtable = {
        [](GDBusConnection* c, const gchar*, const gchar* object, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* i, gpointer d) {
          ++static_cast<StandIn*>(d)->closes;
          g_dbus_method_invocation_return_value(i, nullptr);
          (void)c;
          (void)object;
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(self->service.bus(), path.c_str(), self->request_info->interfaces[0],
                                      &request_vtable, self, nullptr, nullptr);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    if (mode == "never") return;
    // "now", "cancel" or "later:MS", whose tag is the mode itself.
    auto* l = new Later{self, sender, path, mode, mode == "cancel" ? 1u : 0u};
    const unsigned delay = mode.rfind("later:", 0) == 0 ? unsigned(std::stoul(mode.substr(6))) : 0;
    GSource* s = delay ? g_timeout_source_new(delay) : g_idle_source_new();
    g_source_set_callback(s, respond, l, nullptr);
    g_source_attach(s, self->service.context());
    g_source_unref(s);
  }
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_.start();
    auto p = Portal::connect();
    ASSERT_TRUE(p.ok()) << p.message();
    portal_ = *p;
  }
  void TearDown() override {
    portal_.reset();
    stand_.stop();
  }
  Result<Answer> ask(const std::string& how, std::chrono::milliseconds limit = 10s, const Pump& pump = {}) {
    return portal_->request(kInterface, "Ask", {g_variant_new_string(how.c_str())}, {}, limit, pump);
  }
  static std::string tag(const Result<Answer>& a) {
    const char* t = "";
    if (a.ok() && a->results) g_variant_lookup(a->results.get(), "tag", "&s", &t);
    return t;
  }

  StandIn stand_;
  std::shared_ptr<Portal> portal_;
};

// Two threads wait at once (a screenshot while the keyboard's dialog is open): each gets its own
// answer, and the quick one does not wait for the slow one.
TEST_F(PortalTest, RequestsOfTwoThreadsEachGetTheirOwnAnswer) {
  std::optional<Result<Answer>> slow;
  std::atomic<bool> slow_done{false};
  std::thread t([&] {
    slow.emplace(ask("later:1500"));
    slow_done = true;
  });
  std::this_thread::sleep_for(100ms);
  auto quick = ask("now");
  EXPECT_FALSE(slow_done) << "the quick answer waited for the slow one";
  t.join();
  ASSERT_TRUE(quick.ok()) << quick.message();
  EXPECT_EQ(tag(quick), "now");
  ASSERT_TRUE(slow->ok()) << slow->message();
  EXPECT_EQ(tag(*slow), "later:1500");
  // The main thread's wait runs its pump meanwhile.
  int pumped = 0;
  auto pumped_answer = ask("later:200", 10s, [&] { ++pumped; });
  ASSERT_TRUE(pumped_answer.ok()) << pumped_answer.message();
  EXPECT_GT(pumped, 0);
}

TEST_F(PortalTest, RequestsThatEndWithoutResultsSayHow) {
  struct Case {
    const char* how;
    const char* failure;  // in failure_text
    int closes;           // Close calls on the request
  };
  const Case cases[] = {
      {"never", "did not answer Ask in time", 1},
      {"elsewhere", "unexpected path", 0},
      {"cancel", "the thing was cancelled", 0},
  };
  for (const auto& c : cases) {
    const int before = stand_.closes;
    const auto start = std::chrono::steady_clock::now();
    auto answer = ask(c.how, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.how;
    const std::string text = failure_text(answer, "the thing");
    EXPECT_NE(text.find(c.failure), std::string::npos) << c.how << ": " << text;
    EXPECT_EQ(stand_.closes - before, c.closes) << c.how;
  }
  EXPECT_EQ(failure_text(ask("now"), "the thing"), "");
}

TEST_F(PortalTest, TheFileDescriptorOfAReplyArrives) {
  GUnixFDList* fds = nullptr;
  GVariantBuilder empty;
  g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
  auto reply = portal_->call(kInterface, "Pipe", g_variant_new("(a{sv})", &empty), &fds);
  ASSERT_TRUE(reply.ok()) << reply.message();
  ASSERT_NE(fds, nullptr);
  gint32 index = -1;
  g_variant_get(reply->get(), "(h)", &index);
  const int fd = g_unix_fd_list_get(fds, index, nullptr);
  g_object_unref(fds);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(read(fd, &c, 1), 1);
  EXPECT_EQ(c, '!');
  close(fd);
  auto refused = portal_->call(kInterface, "Missing", nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("refused Missing"), std::string::npos) << refused.message();
}

}  // namespace
}  // namespace pravik::portal
