// The credential store against a secret service that never answers (silent_secret_service, started
// by with_keyring.sh --silent): every call ends at its limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/secrets/secrets.h"

namespace pravik {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(SilentSecretService, EveryStoreCallEndsAtItsLimit) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh --silent";
  const secrets::CallLimits limits{300ms, 600ms};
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
    EXPECT_LT(took, c.limit + 500ms) << c.what << " outlived its limit";
  }
  EXPECT_EQ(store->read("openai").error, "the secret service did not answer within 300 ms");
}

}  // namespace
}  // namespace pravik
