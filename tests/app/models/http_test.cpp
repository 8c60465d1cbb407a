// The plain-HTTP guard of the download client: which addresses it lets through, judged on the
// host libcurl really connects to, and the same judgement on every redirect a server sends.
#include "app/models/http.h"

#include "test_server.h"
#include "test_support.h"

namespace pravik::testing {
namespace {

namespace http = models::http;

TEST(PlainHttpGuard, DecidesOnTheHostTheUrlParserReads) {
  struct Case {
    std::string url;
    bool allowed;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"https://models.example/ggml-small.bin", true, false},
      {"HTTPS://models.example/ggml-small.bin", true, false},
      {"http://models.example/ggml-small.bin", false, false},
      {"HTTP://models.example/ggml-small.bin", false, false},
      {"http://127.0.0.1:8080/ggml-small.bin", true, true},
      {"http://localhost/ggml-small.bin", true, true},
      {"http://LocalHost:9/ggml-small.bin", true, true},
      {"HTTP://127.0.0.1/ggml-small.bin", true, true},
      {"http://[::1]:8080/ggml-small.bin", true, true},
      // User info before the real host.
      {"http://localhost:80@attacker.example/ggml-small.bin", false, false},
      {"http://127.0.0.1:80@attacker.example/ggml-small.bin", false, false},
      {"http://[::1]:80@attacker.example/ggml-small.bin", false, false},
      {"http://localhost@attacker.example/ggml-small.bin", false, false},
      // Loopback names that are only a prefix of the host, or sit after it.
      {"http://localhost.attacker.example/ggml-small.bin", false, false},
      {"http://127.0.0.1.attacker.example/ggml-small.bin", false, false},
      {"http://attacker.example/?u=http://127.0.0.1/", false, false},
      {"http://attacker.example#@127.0.0.1/", false, false},
      // The parser takes one to three slashes after the scheme.
      {"http:/attacker.example/ggml-small.bin", false, false},
      {"http:///127.0.0.1/ggml-small.bin", true, true},
      // Other schemes and no URL at all.
      {"ftp://127.0.0.1/ggml-small.bin", false, false},
      {"file:///etc/passwd", false, false},
      {"127.0.0.1/ggml-small.bin", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::is_allowed_url(c.url), c.allowed) << c.url;
    EXPECT_EQ(http::is_loopback_http(c.url), c.loopback) << c.url;
  }
}

TEST(PlainHttpGuard, EveryRedirectIsJudgedLikeTheFirstAddress) {
  std::string location;
  TestServer server([&](const Request& r, Conn& c) {
    if (r.path == "/final.bin") return c.respond(200, "OK", {}, "model bytes");
    c.respond(302, "Found", {{"Location", location}}, "redirect body");
  });
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  struct Case {
    std::string location;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"/final.bin", true},
      {server.url("/final.bin"), true},
      {"http://localhost:" + port + "/final.bin", true},
      {"http://attacker.example/final.bin", false},
      {"HTTP://attacker.example/final.bin", false},
      {"http://127.0.0.1:" + port + "@attacker.example/final.bin", false},
      {"http://localhost:" + port + "@attacker.example/final.bin", false},
      {"ftp://127.0.0.1:" + port + "/final.bin", false},
  };
  for (const auto& c : cases) {
    location = c.location;
    const int before = server.requests();
    std::string body;
    http::Options options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    auto out = http::get(
        server.url("/start.bin"), options, nullptr, [](const http::Head&) { return true; },
        [&](const char* data, std::size_t n) {
          body.append(data, n);
          return true;
        });
    if (c.followed) {
      EXPECT_EQ(out.end, http::End::done) << c.location << ": " << out.error;
      EXPECT_EQ(body, "model bytes") << c.location;
    } else {
      EXPECT_EQ(out.end, http::End::failed) << c.location;
      EXPECT_EQ(out.error.rfind("refusing a redirect to ", 0), 0u) << c.location << ": " << out.error;
      EXPECT_EQ(server.requests(), before + 1) << c.location;
      EXPECT_TRUE(body.empty()) << c.location;
    }
  }
}

}  // namespace
}  // namespace pravik::testing
