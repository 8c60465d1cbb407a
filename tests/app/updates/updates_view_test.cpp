// The updates group in the real application on a virtual display: the check row, then an update
// found on a feed on 127.0.0.1 (signed with a key the test makes) with its notes and picture, the
// sidebar notice, and "Restart to update" putting the new folder in place. Each state is drawn to a
// PNG in the build folder for a person to look at.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/commands/page_events.h"
#include "app/config/assets.h"
#include "app/startup/core_services.h"
#include "app/startup/run.h"
#include "app/updates/updates.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/updater/update_fixtures.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/page_event.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using pravik::testing::ask_page;
using pravik::testing::in_child;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

namespace {

using pravik::testing::private_home;

// A small picture: a 2 x 2 PNG is enough to show that it is drawn as an image.
std::string tiny_png() {
  return std::string(PRAVIK_SOURCE_DIR "/resources/tray_recording_dark.png");
}

}  // namespace

TEST(UpdatesView, ShowsTheCheckThenTheReadyUpdateAndInstallsIt) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("updates-view");
  const fs::path data = private_home(home);
  const fs::path site = home.path() / "site";
  const fs::path program = home.path() / "opt" / "pravik";
  pravik::testing::write_file(program / "pravik", "old");
  fs::create_directories(site);
  pravik::testing::TestKey key;
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}, {"resources/a.txt", "a"}});
  pravik::testing::write_file(site / "p.tar.gz", package);
  fs::copy_file(tiny_png(), site / "notes.png");
  pravik::testing::FeedServer server(site);
  const std::string notes =
      "Dictation starts faster.\nThe tray shows when an update is ready.\n<b>Not bold</b>";
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(notes.data()), notes.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, 32);
  nlohmann::json feed = {
      {"version", "1.2.0"},
      {"notes", notes},
      {"picture", server.url("notes.png")},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.url("p.tar.gz")},
          {"signature", key.sign(package, "timestamp:1 version:1.2.0 notes-sha256:" + std::string(hex))}}}}}};
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);
  const std::string feed_url = server.url("latest.json");
  const std::string pubkey = key.config_text();
  int status = in_child(
      [&] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("the test's update feed", [&](pravik::AppContext&) -> pravik::Status {
          // The program's own updater, pointed at the test's feed and trusting the test's key.
          pravik::updates::UpdateEnvironment env;
          env.service.endpoints = {feed_url};
          env.service.pubkey = pubkey;
          env.service.current_version = "1.0.0";
          env.checks_enabled = [] { return true; };
          env.locked = [] { return false; };
          env.portable = [] { return false; };
          env.busy_reason = [] { return std::optional<std::string>(); };
          env.data_dir = [data]() -> std::optional<fs::path> { return data; };
          env.program_dir = [program] { return program; };
          env.emit_state = [](const pravik::updates::UpdateState& s) {
            (void)pravik::commands::emit_to<pravik::commands::ev::UpdateState>("main", s);
          };
          env.restart = [](const fs::path&) {
            (void)pravik::testing::send_page_event("main", "restarted-for-test", true);
          };
          env.picture_allow_loopback_http = true;
          pravik::updates::install_updater(std::make_shared<pravik::updates::Updater>(std::move(env)));
          return {};
        });
        pravik::add_setup_step("open the updates group", [&](pravik::AppContext& app) -> pravik::Status {
          std::thread([shell = app.shell, dir, site, feed] {
            bool up = false;
            for (int i = 0; i < 600 && !up; ++i) {
              auto r = pravik::shell::run_on_main<bool>(
                  [shell] { return shell->bridge()->has_subscriber("main", "update-open"); });
              up = r && *r;
              if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!up) return shell->quit(44);
            (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
            (void)pravik::testing::send_page_event("main", "update-open", nullptr);
            int code = 42;
            if (!wait_for(shell,
                          "document.body.innerText.includes('Check for updates') && "
                          "document.body.innerText.includes('Check now')"))
              code = 45;
            // No feed yet: the check says so in words.
            (void)ask_page(shell,
                           "[...document.querySelectorAll('button')].find(b => b.textContent === 'Check now')"
                           ".click(); true");
            if (code == 42 && !wait_for(shell,
                                        "document.querySelector('.up-message') && "
                                        "document.querySelector('.up-message').textContent.includes('404')"))
              code = 46;
            snapshot(shell, dir / "updates-check.png");
            pravik::testing::write_file(site / "latest.json", feed.dump());
            (void)ask_page(shell,
                           "[...document.querySelectorAll('button')].find(b => b.textContent === 'Check now')"
                           ".click(); true");
            if (code == 42 && !wait_for(shell,
                                        "document.body.innerText.includes('Pravik 1.2.0 is ready') && "
                                        "document.body.innerText.includes('Update to 1.2.0') && "
                                        "document.body.innerText.includes('<b>Not bold</b>') && "
                                        "!document.querySelector('.up-notes b') && "
                                        "document.querySelector('.up-picture')"))
              code = 47;
            snapshot(shell, dir / "updates-ready.png");
            (void)ask_page(shell, "document.querySelector('.up-primary').click(); true");
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            snapshot(shell, dir / "updates-installing.png");
            shell->quit(code);
          }).detach();
          return {};
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(90));
  EXPECT_EQ(status, 42);
  EXPECT_EQ(pravik::testing::read_file(program / "pravik"), "new") << "the update was put in place";
  EXPECT_TRUE(fs::exists(data / pravik::updates::kShowAfterUpdateMarker));
}
