// The cloud view of the main window's Settings in the real program on a virtual display, with the
// speech service and the maker's server stood in for on 127.0.0.1 over TLS and a private keyring:
// the engine choice, a key checked and kept (shown only by its ending), and the minutes with their
// history. Each state is drawn to a PNG in the build folder for a person to look at.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/commands/events.h"
#include "app/config/assets.h"
#include "app/startup/core_services.h"
#include "app/startup/run.h"
#include "cloud_server.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using pravik::testing::ask_page;
using pravik::testing::in_child;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

namespace {

const char* kKey = "view-test-secret-abcd";

fs::path private_data(const std::string& h) {
  ::setenv("HOME", h.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
  ::setenv("PRAVIK_RESOURCE_DIR", PRAVIK_SOURCE_DIR "/resources", 1);
  const fs::path data = fs::path(h) / "data" / "com.pravik.desktop";
  fs::create_directories(data);
  // The views show once the first-run set-up has ended.
  std::ofstream(data / "setup-state") << "ended";
  return data;
}

std::string type_key() {
  return std::string(
             "(() => { const t = document.querySelector('[data-testid=key-input]');"
             " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(t, '") +
         kKey + "'); t.dispatchEvent(new Event('input', {bubbles: true})); return true; })()";
}

}  // namespace

TEST(CloudView, ChoosesAKeyShowsOnlyItsEndingAndTheMinutes) {
  if (!pravik::config::AssetTable::compiled().find("/index.html")) GTEST_SKIP() << "no pages in this build";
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
  const fs::path data = private_data(home.str());
  std::ofstream(data / "service-settings.json")
      << nlohmann::json({{"speech_server", server.https()}, {"minutes_server", server.https()}}).dump();
  ::setenv("PRAVIK_CLOUD_TEST_CA", (certs.path() / "cert.pem").c_str(), 1);
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);

  int status = in_child(
      [dir] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("open the cloud view", [dir](pravik::AppContext& app) -> pravik::Status {
          std::thread([shell = app.shell, dir] {
            bool up = false;
            for (int i = 0; i < 600 && !up; ++i) {
              auto r = pravik::shell::run_on_main<bool>(
                  [shell] { return shell->bridge()->has_subscriber("main", "shell-go"); });
              up = r && *r;
              if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!up) return shell->quit(44);
            (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
            (void)pravik::commands::emit_to("main", "shell-go", {{"route", "settings"}, {"item", "cloud"}});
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
            if (code == 42)
              (void)ask_page(shell, "document.querySelector('[data-testid=minutes-history]').click(); true");
            if (code == 42 && !wait_for(shell,
                                        "document.body.innerText.includes('90 minutes left') && "
                                        "document.body.innerText.includes('Adjustment')"))
              code = 49;
            snapshot(shell, dir / "cloud-key.png");
            shell->quit(code);
          }).detach();
          return {};
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 42);
  EXPECT_EQ(server.requests_to("/v1/listen").size(), 1u) << "one check of the key";
  EXPECT_EQ(server.requests_to("/v1/listen")[0].headers["authorization"], std::string("Token ") + kKey);
}
