// The cloud view of the main window's Settings in the real program on a virtual display, with the
// speech service and the maker's server stood in for on 127.0.0.1 over TLS and a private keyring:
// the engine choice, a key checked and kept (shown only by its ending), and the minutes with their
// history. Each state is drawn to a PNG in the build folder for a person to look at.
#include <gtest/gtest.h>

#include <fstream>

#include "app/cloud/key.h"
#include "app/commands/events.h"
#include "app/config/assets.h"
#include "cloud_server.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using pravik::testing::ask_page;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

namespace {

const char* kKey = "view-test-secret-abcd";

std::string type_key() {
  return std::string(
             "(() => { const t = document.querySelector('[data-testid=key-input]');"
             " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(t, '") +
         kKey + "'); t.dispatchEvent(new Event('input', {bubbles: true})); return true; })()";
}

}  // namespace

TEST(CloudView, ChoosesAKeyShowsOnlyItsEndingAndTheMinutes) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir certs("cloud-view-cert");
  ASSERT_TRUE(pravik::cloud::testing::make_test_certificate(certs.path()));
  pravik::cloud::testing::CloudServer server(certs.path());
  server.on_http([](const pravik::cloud::testing::Recorded& r) -> pravik::cloud::testing::Reply {
    if (r.target.rfind("/v1/listen", 0) == 0)
      return {200, R"({"results":{"channels":[{"alternatives":[{"transcript":""}]}]}})"};
    if (r.target == "/v1/balance") return {200, R"({"seconds_left":5430})"};
    if (r.target.rfind("/v1/history", 0) == 0)
      return {200, R"({"seconds_left":5430,"totals":{"used_seconds":570,"given_back_seconds":60},"entries":[
        {"id":3,"kind":"dictation","at":"2026-12-20T09:15:02Z","seconds":-42},
        {"id":2,"kind":"adjustment","at":"2026-12-19T18:00:00Z","seconds":600},
        {"id":1,"kind":"dictation","at":"2026-12-19T17:40:11Z","seconds":-128}],"next":null})"};
    return {404, "{}"};
  });
  pravik::testing::TempDir home("cloud-view");
  const fs::path data = pravik::testing::private_home(home);
  std::ofstream(data / "service-settings.json")
      << nlohmann::json({{"speech_server", server.https()}, {"minutes_server", server.https()}}).dump();
  ::setenv("PRAVIK_CLOUD_TEST_CA", (certs.path() / "cert.pem").c_str(), 1);
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);

  int status = pravik::testing::run_main_window(
      "settings", "cloud",
      [dir](pravik::shell::Shell* shell) {
        int code = 42;
        if (!wait_for(shell,
                      "document.body.innerText.includes('Where speech becomes text') && "
                      "document.body.innerText.includes('No key saved')"))
          code = 45;
        snapshot(shell, dir / "cloud-view.png");
        if (code == 42 && ask_page(shell, type_key()) != "true") code = 46;
        if (code == 42)
          (void)ask_page(shell, "document.querySelector('[data-testid=check-key]').click(); true");
        if (code == 42 && !wait_for(shell,
                                    "document.body.innerText.includes('Saved key ending in abcd') && "
                                    "document.querySelector('[data-testid=engine-deepgram]').checked"))
          code = 47;
        if (code == 42 &&
            ask_page(shell, std::string("document.body.innerHTML.includes('") + kKey + "')") != "false")
          code = 48;
        // Before this installation has an identity (made when the minutes are first chosen), the
        // history is empty and asking for it writes nothing to the keyring.
        if (code == 42)
          (void)ask_page(shell, "document.querySelector('[data-testid=minutes-history]').click(); true");
        if (code == 42 && !wait_for(shell,
                                    "document.querySelector('[data-testid=history-lines]') && "
                                    "document.body.innerText.includes('Nothing yet')"))
          code = 50;
        if (code == 42 && !pravik::cloud::existing_maker_identity()) (void)pravik::cloud::maker_identity();
        if (code == 42)
          (void)ask_page(shell, "document.querySelector('[data-testid=minutes-history]').click(); true");
        if (code == 42 && !wait_for(shell,
                                    "document.body.innerText.includes('90 minutes left') && "
                                    "document.body.innerText.includes('Adjustment')"))
          code = 49;
        snapshot(shell, dir / "cloud-key.png");
        return code;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 42);
  EXPECT_EQ(server.requests_to("/v1/listen").size(), 1u) << "one check of the key";
  EXPECT_EQ(server.requests_to("/v1/listen")[0].headers["authorization"], std::string("Token ") + kKey);
}
