// The credential store against a secret service that never answers (silent_secret_service, started
// by with_keyring.sh --silent): every call ends at its limit, and setting a provider key leaves the
// main thread at once, answers an error within the limits while the main loop runs, and keeps the
// key the user typed.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "app/commands/dispatcher.h"
#include "app/config/app_dirs.h"
#include "app/settings/defaults.h"
#include "app/settings/register_commands.h"
#include "app/settings/settings.h"
#include "platform/secrets/secrets.h"
#include "shell/services/store/store.h"

namespace pravik {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Ticks {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  static gboolean tick(gpointer p) {
    auto* t = static_cast<Ticks*>(p);
    const auto now = Clock::now();
    t->longest = std::max(t->longest, now - t->last);
    t->last = now;
    return G_SOURCE_CONTINUE;
  }
};

TEST(SilentSecretService, EveryStoreCallEndsAtItsLimit) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh --silent";
  const secrets::CallLimits limits{1000ms, 2000ms};
  auto store = secrets::make_libsecret_store("com.pravik.desktop.test", limits);
  struct Case {
    const char* what;
    std::function<std::string()> call;  // the error, empty when the call succeeded
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"read",
       [&] {
         auto r = store->read("openai");
         return r.state == secrets::ReadState::unavailable ? r.error : std::string();
       },
       limits.read},
      {"write", [&] { return store->write("openai", "sk-x").ok() ? std::string() : "failed"; }, limits.write},
      {"remove", [&] { return store->remove("openai").ok() ? std::string() : "failed"; }, limits.write},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const std::string error = c.call();
    const auto took = Clock::now() - start;
    EXPECT_FALSE(error.empty()) << c.what << " succeeded against a service that never answers";
    EXPECT_GE(took, c.limit) << c.what;
    // The slack is for a busy machine; a call without its limit would wait the bus's 25 s.
    EXPECT_LT(took, c.limit + 5s) << c.what << " outlived its limit";
  }
  EXPECT_EQ(store->read("openai").error, "the secret service did not answer within 1 second");
}

TEST(SilentSecretService, SettingAKeyAnswersAnErrorInTimeWhileTheMainLoopRuns) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh --silent";
  shell::store::reset_for_tests();
  const secrets::CallLimits limits{2000ms, 4000ms};
  settings::set_secret_store(secrets::make_libsecret_store(settings::kApiKeyService, limits));

  commands::CommandRegistry registry;
  commands::command_type_collector(registry);
  settings::register_settings_commands(registry);
  commands::StateRegistry states;
  commands::TaskPool pool(2);
  commands::Dispatcher dispatcher(
      registry, states, [](std::string_view, std::string_view) { return true; }, pool.runner());

  Ticks ticks;
  const guint timer = g_timeout_add(20, &Ticks::tick, &ticks);
  std::mutex mutex;
  std::optional<commands::Outcome> got;
  commands::Call call;
  call.name = "change_post_process_api_key_setting";
  call.payload = {{"providerId", "openai"}, {"apiKey", "sk-typed-while-hung-0001"}};
  call.window_label = "main";
  call.reply = [&](commands::Outcome o) {
    std::lock_guard lock(mutex);
    got = std::move(o);
  };
  const auto start = Clock::now();
  ASSERT_TRUE(dispatcher.dispatch(std::move(call)));
  // Each bound below is shorter than one wait for the service, which is what holding up would cost.
  EXPECT_LT(Clock::now() - start, limits.read) << "the call must not hold the main thread";
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return got.has_value();
  };
  while (!answered() && Clock::now() - start < 20s) g_main_context_iteration(nullptr, TRUE);
  const auto took = Clock::now() - start;
  g_source_remove(timer);

  ASSERT_TRUE(answered()) << "no answer at all";
  EXPECT_FALSE(got->ok);
  EXPECT_NE(got->value.get<std::string>().find("system keyring"), std::string::npos) << got->value.dump();
  EXPECT_LT(took, limits.read + limits.write + 5s) << "the answer came later than the store's limits allow";
  EXPECT_LT(ticks.longest, limits.read) << "the main loop was held up";

  // The key is not lost, and asking for the settings now costs no wait for the silent service.
  const auto load_start = Clock::now();
  const auto s = settings::load_settings();
  EXPECT_LT(Clock::now() - load_start, limits.read);
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-typed-while-hung-0001");
}

TEST(SilentSecretService, AClearKeyWaitingToMoveCostsALoadOneReadAtMost) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh --silent";
  // An older store that kept a key in clear: loading moves it into the keyring, which never answers.
  auto dir = app_data_dir();
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(*dir);
  auto old = settings::settings_to_value(settings::get_default_settings());
  old["post_process_api_keys"] = {{"groq", "gsk-old-clear-key-000000"}};
  std::ofstream(*dir / settings::kStoreFileName) << nlohmann::json{{"settings", old}}.dump();
  shell::store::reset_for_tests();
  const secrets::CallLimits limits{2000ms, 8000ms};
  settings::set_secret_store(secrets::make_libsecret_store(settings::kApiKeyService, limits));

  const auto start = Clock::now();
  const auto s = settings::load_settings();
  EXPECT_LT(Clock::now() - start, limits.read + limits.write / 2) << "the load waited for a write as well";
  EXPECT_EQ(s.post_process_api_keys.at("groq"), "gsk-old-clear-key-000000");
  std::ifstream in(*dir / settings::kStoreFileName);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("gsk-old-clear-key-000000"), std::string::npos) << "the key waits in the file";
}

}  // namespace
}  // namespace pravik
