// The remote-desktop keyboard against a stand-in portal on a private session bus: the stand-in runs
// on a connection and thread of its own and answers as the portal does, through Request objects,
// with the version, answer and restore token each case sets.
#include "platform/portal/remote_keyboard.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/portal/portal.h"
#include "support/bus_stand_in.h"

namespace pravik::portal {
namespace {

constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kSessionXml = R"xml(<node>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal></interface>
</node>)xml";

// What the stand-in portal was asked, and how it answers.
struct FakePortal {
  uint32_t version = 1;
  uint32_t device_types = 7;
  uint32_t start_code = 0;    // 0 allowed, 1 the user cancelled
  std::string restore_token;  // given by Start when set (and asked to persist)
  int key_reply_ms = 0;       // how long each key's call waits for its reply
  int refuse_from = -1;       // the key calls from this one on (counted from 0) are refused

  std::mutex m;
  int sessions = 0, starts = 0, closes = 0, key_calls = 0;
  std::vector<std::string> session_paths;
  std::vector<std::pair<int32_t, uint32_t>> keys;
  std::vector<std::chrono::steady_clock::time_point> press_times;
  // Keys whose calls were in flight at once: (the earlier, the later), each as (keysym, pressed).
  std::vector<std::pair<std::pair<int32_t, uint32_t>, std::pair<int32_t, uint32_t>>> together;
  std::vector<std::pair<int32_t, uint32_t>> unanswered;
  std::optional<uint32_t> persist_mode;
  std::optional<std::string> offered_token;

  testing::BusStandIn service;
  GDBusNodeInfo* info = nullptr;
  GDBusNodeInfo* session_info = nullptr;

  void start() {
    info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    session_info = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
    service.start(kBusName, [this](GDBusConnection* bus) {
      static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, &FakePortal::on_get, nullptr, {}};
      g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
    });
  }
  void stop() {
    service.stop();
    g_dbus_node_info_unref(info);
    g_dbus_node_info_unref(session_info);
  }

  // The desktop ends the session on its own (the user stopped it in the desktop's menu).
  void close_from_desktop(const std::string& session) {
    g_dbus_connection_emit_signal(service.bus(), nullptr, session.c_str(), "org.freedesktop.portal.Session",
                                  "Closed", g_variant_new_parsed("(@a{sv} {},)"), nullptr);
    g_dbus_connection_flush_sync(service.bus(), nullptr, nullptr);
  }

  static std::string request_path(const gchar* sender, GVariant* options) {
    std::string s = sender + 1;
    for (char& c : s)
      if (c == '.') c = '_';
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    return std::string(kObjectPath) + "/request/" + s + "/" + token;
  }
  void respond(const gchar* sender, const std::string& path, uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(service.bus(), sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
  }
  static GVariant* empty() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* f = static_cast<FakePortal*>(data);
    std::lock_guard lock(f->m);
    const std::string name = method;
    if (name == "NotifyKeyboardKeysym") {
      const gchar* session = nullptr;
      int32_t sym = 0;
      uint32_t state = 0;
      g_variant_get(params, "(&o@a{sv}iu)", &session, nullptr, &sym, &state);
      bool live = false;
      for (const auto& s : f->session_paths) live = live || s == session;
      const bool refused = f->refuse_from >= 0 && f->key_calls >= f->refuse_from;
      ++f->key_calls;
      if (!live || refused) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.InvalidArgument",
                                                   "Invalid session");
        return;
      }
      f->keys.emplace_back(sym, state);
      if (state == 1) f->press_times.push_back(std::chrono::steady_clock::now());
      if (f->key_reply_ms == 0) {
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
      }
      for (const auto& earlier : f->unanswered) f->together.push_back({earlier, {sym, state}});
      f->unanswered.emplace_back(sym, state);
      struct Later {
        FakePortal* f;
        GDBusMethodInvocation* inv;
        std::pair<int32_t, uint32_t> key;
      };
      GSource* timer = g_timeout_source_new(guint(f->key_reply_ms));
      g_source_set_callback(
          timer,
          [](gpointer d) -> gboolean {
            auto* l = static_cast<Later*>(d);
            {
              std::lock_guard replied(l->f->m);
              auto& u = l->f->unanswered;
              u.erase(std::find(u.begin(), u.end(), l->key));
            }
            g_dbus_method_invocation_return_value(l->inv, nullptr);
            delete l;
            return G_SOURCE_REMOVE;
          },
          new Later{f, inv, {sym, state}}, nullptr);
      g_source_attach(timer, f->service.context());
      g_source_unref(timer);
      return;
    }
    GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    const std::string path = request_path(sender, options);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    if (name == "CreateSession") {
      const gchar* token = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &token);
      std::string session = std::string(kObjectPath) + "/session/x/" + token;
      static const GDBusInterfaceVTable svt = {
          [](GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* i, gpointer d) {
            auto* fp = static_cast<FakePortal*>(d);
            std::lock_guard l(fp->m);
            ++fp->closes;
            std::erase(fp->session_paths, std::string(object));
            g_dbus_method_invocation_return_value(i, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      g_dbus_connection_register_object(f->service.bus(), session.c_str(), f->session_info->interfaces[0],
                                        &svt, f, nullptr, nullptr);
      ++f->sessions;
      f->session_paths.push_back(session);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      f->respond(sender, path, 0, g_variant_builder_end(&b));
    } else if (name == "SelectDevices") {
      uint32_t mode = 0;
      if (g_variant_lookup(options, "persist_mode", "u", &mode)) f->persist_mode = mode;
      const gchar* token = nullptr;
      if (g_variant_lookup(options, "restore_token", "&s", &token)) f->offered_token = token;
      f->respond(sender, path, 0, empty());
    } else if (name == "Start") {
      ++f->starts;
      if (f->start_code != 0) {
        f->respond(sender, path, f->start_code, empty());
      } else {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(1));
        if (!f->restore_token.empty() && f->persist_mode)
          g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(f->restore_token.c_str()));
        f->respond(sender, path, 0, g_variant_builder_end(&b));
      }
    }
    g_variant_unref(options);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer data) {
    auto* f = static_cast<FakePortal*>(data);
    return g_variant_new_uint32(std::string(property) == "version" ? f->version : f->device_types);
  }
};

class RemoteKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pravik-portal-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    token_ = dir_ / "state" / "remote_desktop_token";
  }
  void TearDown() override {
    if (started_) fake_.stop();
    std::filesystem::remove_all(dir_);
  }
  void start_fake() {
    fake_.start();
    started_ = true;
  }
  std::unique_ptr<RemoteKeyboard> keyboard(int* asked) {
    auto p = Portal::connect();
    EXPECT_TRUE(p.ok()) << p.message();
    RemoteKeyboard::Options o;
    o.token_file = token_;
    o.approval_limit = std::chrono::seconds(10);
    o.on_asking = [asked] { ++*asked; };
    return std::make_unique<RemoteKeyboard>(*p, std::move(o));
  }

  FakePortal fake_;
  bool started_ = false;
  std::filesystem::path dir_, token_;
};

TEST_F(RemoteKeyboardTest, OneSessionCarriesEveryKeyInOrderAndAnOldPortalKeepsNoToken) {
  start_fake();
  int asked = 0;
  auto k = keyboard(&asked);
  EXPECT_FALSE(k->has_session());
  for (uint32_t sym : {0xffe3u, 0x76u}) ASSERT_TRUE(k->keysym(sym, true).ok());
  for (uint32_t sym : {0x76u, 0xffe3u}) ASSERT_TRUE(k->keysym(sym, false).ok());
  std::lock_guard lock(fake_.m);
  EXPECT_EQ(fake_.sessions, 1);
  EXPECT_EQ(fake_.starts, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(fake_.persist_mode) << "a version 1 portal knows no persist_mode";
  const std::vector<std::pair<int32_t, uint32_t>> want = {{0xffe3, 1}, {0x76, 1}, {0x76, 0}, {0xffe3, 0}};
  EXPECT_EQ(fake_.keys, want);
  EXPECT_FALSE(std::filesystem::exists(token_));
}

// A text typed as taps: every key in order, and the only calls in flight together are a release
// of a first-level key (lowercase, space) and the press of a different key, which type the same in
// either order; a capital's Shift level, a doubled letter, or a letter followed by its own capital
// (the same key) waits for its reply.
TEST_F(RemoteKeyboardTest, TapsTravelTogetherOnlyWhereTheirOrderCannotMatter) {
  fake_.key_reply_ms = 30;
  start_fake();
  int asked = 0;
  auto k = keyboard(&asked);
  const std::string text = "Hi, all bb aAa.";
  ASSERT_TRUE(k->tap_all(std::vector<uint32_t>(text.begin(), text.end())).ok());
  std::lock_guard lock(fake_.m);
  std::vector<std::pair<int32_t, uint32_t>> one_by_one;
  for (char c : text) {
    one_by_one.emplace_back(c, 1);
    one_by_one.emplace_back(c, 0);
  }
  EXPECT_EQ(fake_.keys, one_by_one);
  std::vector<std::string> pairs;
  for (const auto& [earlier, later] : fake_.together) {
    EXPECT_EQ(earlier.second, 0u) << "only a release goes ahead of another key";
    EXPECT_EQ(later.second, 1u);
    pairs.push_back(std::string{char(earlier.first), '>', char(later.first)});
  }
  const std::vector<std::string> want = {"i>,", " >a", "a>l", "l> ", " >b", "b> ", " >a", "a>."};
  EXPECT_EQ(pairs, want);
}

// The portal answers at once, but the window in front reads the keys at its own pace: a long text
// goes no faster than a key a millisecond, however quickly the answers come.
TEST_F(RemoteKeyboardTest, ALongTextIsPacedAndArrivesWhole) {
  start_fake();
  int asked = 0;
  auto k = keyboard(&asked);
  ASSERT_TRUE(k->ensure_session().ok());
  std::string text;
  for (int i = 0; i < 12; ++i) text += "Hello, bookkeeper! ";
  ASSERT_TRUE(k->tap_all(std::vector<uint32_t>(text.begin(), text.end())).ok());
  std::lock_guard lock(fake_.m);
  std::string pressed;
  for (const auto& [sym, state] : fake_.keys)
    if (state == 1) pressed += char(sym);
  EXPECT_EQ(pressed, text);
  ASSERT_EQ(fake_.press_times.size(), text.size());
  const auto span = fake_.press_times.back() - fake_.press_times.front();
  // A schedule of one press a millisecond: the loop may round single waits, never the whole run.
  EXPECT_GE(span, std::chrono::milliseconds(text.size() - 1) - std::chrono::milliseconds(2));
}

// The desktop refuses a key halfway through a text: the taps stop there (no key after the refused
// step goes out), the failure is returned, and the next text starts a new session.
TEST_F(RemoteKeyboardTest, ARefusedKeyStopsTheTextAndTheNextTextStartsASession) {
  fake_.refuse_from = 3;  // the release of b and the press of c, sent together
  start_fake();
  int asked = 0;
  auto k = keyboard(&asked);
  const std::string text = "abcdef";
  Status st = k->tap_all(std::vector<uint32_t>(text.begin(), text.end()));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("refused"), std::string::npos) << st.message();
  EXPECT_FALSE(k->has_session());
  {
    std::lock_guard lock(fake_.m);
    EXPECT_EQ(fake_.key_calls, 5) << "nothing is sent after the step that was refused";
    const std::vector<std::pair<int32_t, uint32_t>> typed = {{'a', 1}, {'a', 0}, {'b', 1}};
    EXPECT_EQ(fake_.keys, typed);
    fake_.refuse_from = -1;
  }
  ASSERT_TRUE(k->tap_all({'x'}).ok());
  std::lock_guard lock(fake_.m);
  EXPECT_EQ(fake_.sessions, 2);
  EXPECT_EQ(fake_.keys.size(), 5u);
}

TEST_F(RemoteKeyboardTest, TheApprovalIsKeptPrivatelyAndOfferedAtTheNextStart) {
  fake_.version = 2;
  fake_.restore_token = "token-1";
  start_fake();
  int asked = 0;
  {
    auto k = keyboard(&asked);
    ASSERT_TRUE(k->ensure_session().ok());
    EXPECT_TRUE(k->asked_at_start()) << "nothing kept: the desktop showed its dialog";
  }
  ASSERT_TRUE(std::filesystem::exists(token_));
  struct stat st {};
  ASSERT_EQ(stat(token_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_token(token_), std::optional<std::string>("token-1"));
  {
    std::lock_guard lock(fake_.m);
    EXPECT_EQ(fake_.persist_mode, std::optional<uint32_t>(2));
    EXPECT_FALSE(fake_.offered_token);
    EXPECT_EQ(fake_.closes, 1) << "the session ends with the keyboard";
  }
  // The next start of the program offers the token, and the desktop has nothing to ask.
  fake_.restore_token = "token-2";
  auto k = keyboard(&asked);
  ASSERT_TRUE(k->keysym(0x61, true).ok());
  EXPECT_FALSE(k->asked_at_start()) << "the kept approval shows no dialog";
  std::lock_guard lock(fake_.m);
  EXPECT_EQ(fake_.offered_token, std::optional<std::string>("token-1"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(load_token(token_), std::optional<std::string>("token-2")) << "each token is good once";
}

TEST_F(RemoteKeyboardTest, ATokenFileOpenToOthersIsClosedWhenWritten) {
  std::filesystem::create_directories(token_.parent_path());
  std::ofstream(token_) << "old";
  ::chmod(token_.c_str(), 0644);
  ASSERT_TRUE(save_token(token_, "new").ok());
  struct stat st {};
  ASSERT_EQ(stat(token_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_token(token_), std::optional<std::string>("new"));
}

TEST_F(RemoteKeyboardTest, ARefusalSendsNoKeyDropsTheTokenAndTheNextKeyAsksAgain) {
  fake_.version = 2;
  fake_.start_code = 1;
  start_fake();
  ASSERT_TRUE(save_token(token_, "revoked").ok());
  int asked = 0;
  auto k = keyboard(&asked);
  Status st = k->keysym(0x61, true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not allowed"), std::string::npos) << st.message();
  EXPECT_FALSE(std::filesystem::exists(token_)) << "a token the desktop refused is not offered again";
  EXPECT_FALSE(k->has_session());
  {
    std::lock_guard lock(fake_.m);
    EXPECT_TRUE(fake_.keys.empty());
    EXPECT_EQ(fake_.closes, 1) << "the refused session is closed";
  }
  fake_.start_code = 0;
  ASSERT_TRUE(k->keysym(0x61, true).ok());
  std::lock_guard lock(fake_.m);
  EXPECT_EQ(fake_.starts, 2);
  EXPECT_EQ(asked, 1) << "the first start offered a token, the second asks";
  EXPECT_EQ(fake_.keys.size(), 1u);
}

TEST_F(RemoteKeyboardTest, ASessionTheDesktopClosedIsStartedAgain) {
  start_fake();
  int asked = 0;
  auto k = keyboard(&asked);
  ASSERT_TRUE(k->keysym(0x61, true).ok());
  std::string first;
  {
    std::lock_guard lock(fake_.m);
    first = fake_.session_paths.at(0);
  }
  fake_.close_from_desktop(first);
  for (int i = 0; i < 200 && k->has_session(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(k->has_session());
  ASSERT_TRUE(k->keysym(0x61, false).ok());
  std::lock_guard lock(fake_.m);
  EXPECT_EQ(fake_.sessions, 2);
  EXPECT_EQ(fake_.keys.size(), 2u);
}

TEST_F(RemoteKeyboardTest, TheOfferSaysWhyThereIsNoKeyboard) {
  fake_.version = 2;
  fake_.device_types = 2;  // a pointer only
  start_fake();
  auto p = Portal::connect();
  ASSERT_TRUE(p.ok());
  auto pointer_only = remote_keyboard_offer(**p);
  EXPECT_FALSE(pointer_only.available);
  EXPECT_NE(pointer_only.why.find("no keyboard"), std::string::npos) << pointer_only.why;
  fake_.device_types = 7;
  auto ok = remote_keyboard_offer(**p);
  EXPECT_TRUE(ok.available);
  EXPECT_TRUE(ok.keeps_approval);
}

}  // namespace
}  // namespace pravik::portal
