// The address rule: https anywhere, plain http only to this computer, judged on the host curl
// itself will reach, so look-alike hosts, user-info tricks and other schemes are refused.
#include "base/address_check.h"

#include <gtest/gtest.h>

namespace pravik {
namespace {

TEST(AddressAllowed, HttpsAnywherePlainHttpOnlyHere) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com/v1", true},
      {"https://192.0.2.1/v1/listen", true},
      {"http://localhost:11434/v1", true},
      {"http://LocalHost:1/x", true},
      {"http://127.0.0.1:8/x", true},
      {"http://127.4.5.6/x", true},
      {"http://[::1]:8080/v1", true},
      {"http://127.0.0.1.example.org/x", false},
      {"http://localhost.example.org/x", false},
      {"http://localhost@example.org/x", false},
      {"http://example.org/#@localhost", false},
      {"http://192.0.2.1:9/v1/listen", false},
      {"HTTP://10.0.0.1/v1/listen", false},
      {"http://128.0.0.1/x", false},
      {"ftp://127.0.0.1/v1/listen", false},
      {"file:///etc/passwd", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_allowed(c.url), c.allowed) << c.url;
}

TEST(AddressAllowed, WithoutLoopbackHttpOnlyHttpsPasses) {
  EXPECT_TRUE(address_allowed("https://example.org/x", false));
  EXPECT_FALSE(address_allowed("http://127.0.0.1:8/x", false));
  EXPECT_FALSE(address_allowed("http://localhost/x", false));
}

}  // namespace
}  // namespace pravik
