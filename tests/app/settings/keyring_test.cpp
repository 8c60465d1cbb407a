// The credential store against a real Secret Service: the test runs inside its own D-Bus session
// with an unlocked gnome-keyring (with_keyring.sh), and the settings keep provider keys there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/settings/defaults.h"
#include "app/settings/settings.h"
#include "platform/secrets/secrets.h"
#include "shell/services/store/store.h"

namespace pravik {
namespace {

TEST(SecretServiceStore, WritesReadsReplacesAndRemoves) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh";
  auto store = secrets::make_libsecret_store("com.pravik.desktop.test");
  auto absent = store->read("nobody");
  ASSERT_EQ(absent.state, secrets::ReadState::absent) << absent.error;

  ASSERT_TRUE(store->write("openai", "sk-first-key").ok());
  auto r = store->read("openai");
  ASSERT_EQ(r.state, secrets::ReadState::found) << r.error;
  EXPECT_EQ(r.value, "sk-first-key");
  ASSERT_TRUE(store->write("openai", "sk-second-key").ok());
  EXPECT_EQ(store->read("openai").value, "sk-second-key");
  // Items of another service are apart.
  EXPECT_EQ(secrets::make_libsecret_store("com.pravik.desktop.other")->read("openai").state,
            secrets::ReadState::absent);

  ASSERT_TRUE(store->remove("openai").ok());
  EXPECT_EQ(store->read("openai").state, secrets::ReadState::absent);
  EXPECT_TRUE(store->remove("openai").ok()) << "removing what is not there succeeds";
}

TEST(SecretServiceStore, SettingsKeepProviderKeysInTheKeyring) {
  shell::store::reset_for_tests();
  settings::set_secret_store(secrets::make_libsecret_store(settings::kApiKeyService));
  auto r = settings::update_settings([](settings::AppSettings& s) {
    s.post_process_api_keys["anthropic"] = "sk-ant-test-key-000111";
    return Status{};
  });
  ASSERT_TRUE(r.ok()) << r.message();
  settings::reset_key_cache();
  shell::store::reset_for_tests();
  EXPECT_EQ(settings::load_settings().post_process_api_keys.at("anthropic"), "sk-ant-test-key-000111");
  auto direct = secrets::make_libsecret_store(settings::kApiKeyService)->read("anthropic");
  EXPECT_EQ(direct.value, "sk-ant-test-key-000111");
}

// Runs only as the child of the next test, in a process whose bus address leads nowhere.
TEST(SecretServiceChild, ReadWithoutAServiceRole) {
  if (!std::getenv("PRAVIK_SECRETS_CHILD"))
    GTEST_SKIP() << "runs as a child of NoSecretServiceIsUnavailableNotAbsent";
  auto r = secrets::make_libsecret_store("com.pravik.desktop.test")->read("openai");
  EXPECT_EQ(r.state, secrets::ReadState::unavailable);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(secrets::make_libsecret_store("com.pravik.desktop.test")->write("openai", "k").ok());
}

TEST(SecretServiceStore, NoSecretServiceIsUnavailableNotAbsent) {
  // A fresh process: libsecret keeps one connection per process.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PRAVIK_SECRETS_CHILD", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::execl("/proc/self/exe", "settings_keyring_tests", "--gtest_filter=SecretServiceChild.*", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pravik
