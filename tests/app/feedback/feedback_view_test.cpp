// The Send feedback view in the real application on a virtual display, with the maker's server
// stood in for on 127.0.0.1: the form, a report sent and the server's question shown, and the Help
// view. Each state is drawn to a PNG in the build folder for a person to look at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/commands/events.h"
#include "app/config/assets.h"
#include "app/feedback/fake_service.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/page_event.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::ask_page;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

using pravik::testing::private_home;

constexpr const char* kType =
    "(() => { const t = document.querySelector('.fb-frame textarea');"
    " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t,"
    " 'The app froze while I was dictating an email.'); t.dispatchEvent(new Event('input', {bubbles: true}));"
    " return true; })()";

}  // namespace

TEST(FeedbackView, SendsAReportShowsTheQuestionAndOffersHelp) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::FakeService server(std::string(PRAVIK_SOURCE_DIR) + "/tests/app/feedback/fake_service.py");
  server.control({{"report_reply",
                   {{"report_id", "rep_9"},
                    {"uploads", nlohmann::json::array()},
                    {"question", "What were you doing?"}}}});
  pravik::testing::TempDir home("feedback-view");
  const fs::path data = private_home(home);
  std::ofstream(data / "service-settings.json")
      << nlohmann::json({{"feedback_server", server.base()}}).dump();
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::run_main_window(
      "settings", "feedback",
      [dir](pravik::shell::Shell* shell) {
        int code = 42;
        if (!wait_for(shell,
                      "document.body.innerText.includes('Something broken, or an idea?') && "
                      "document.body.innerText.includes('Choose from your history')"))
          code = 45;
        snapshot(shell, dir / "feedback-form.png");
        if (code == 42 && ask_page(shell, kType) != "true") code = 46;
        if (code == 42) (void)ask_page(shell, "document.querySelector('.fb-send').click(); true");
        if (code == 42 && !wait_for(shell,
                                    "document.body.innerText.includes('Thanks, we’ve got it.') && "
                                    "document.body.innerText.includes('What were you doing?')"))
          code = 47;
        snapshot(shell, dir / "feedback-sent.png");
        (void)pravik::testing::send_page_event("main", "shell-go", {{"route", "help"}, {"item", nullptr}});
        if (code == 42 && !wait_for(shell,
                                    "document.body.innerText.includes('Ways to get help') || "
                                    "document.body.innerText.includes('Read the help guide')"))
          code = 48;
        snapshot(shell, dir / "help-view.png");
        (void)pravik::testing::send_page_event("main", "shell-go",
                                               {{"route", "settings"}, {"item", "privacy"}});
        if (code == 42 && !wait_for(shell,
                                    "document.body.innerText.includes('Send anonymous usage counts') && "
                                    "document.querySelector('.fb-privacy [role=switch]') && "
                                    "!document.querySelector('.fb-privacy [role=switch]').checked"))
          code = 49;
        snapshot(shell, dir / "settings-privacy.png");
        return code;
      },
      std::chrono::seconds(90));
  EXPECT_EQ(status, 42);
  const auto seen = server.seen();
  ASSERT_EQ(seen["reports"].size(), 1u);
  EXPECT_EQ(seen["reports"][0]["text"], "The app froze while I was dictating an email.");
  EXPECT_EQ(seen["reports"][0]["os_version"].get<std::string>().rfind("Linux", 0), 0u);
}

// The server cannot take the answer now and the disk cannot keep it: the page says so and keeps
// the answer in its box, instead of thanking for an answer that is gone.
TEST(FeedbackView, AnAnswerThatCannotBeKeptIsNotThanked) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::FakeService server(std::string(PRAVIK_SOURCE_DIR) + "/tests/app/feedback/fake_service.py");
  server.control(
      {{"report_reply",
        {{"report_id", "rep_9"}, {"uploads", nlohmann::json::array()}, {"question", "What were you doing?"}}},
       {"answer_status", 503}});
  pravik::testing::TempDir home("feedback-view");
  const fs::path data = private_home(home);
  std::ofstream(data / "service-settings.json")
      << nlohmann::json({{"feedback_server", server.base()}}).dump();
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::run_main_window(
      "settings", "feedback",
      [dir](pravik::shell::Shell* shell) {
        if (!wait_for(shell, "document.querySelector('.fb-frame textarea')")) return 45;
        if (ask_page(shell, kType) != "true") return 46;
        (void)ask_page(shell, "document.querySelector('.fb-send').click(); true");
        if (!wait_for(shell, "document.body.innerText.includes('What were you doing?')")) return 47;
        // From here this process can grow no file past a kilobyte: the outbox cannot be written.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        rlimit small{1024, before.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)ask_page(shell, pravik::testing::type_into(".fb-question input", "Writing an email"));
        (void)ask_page(shell, "document.querySelector('.fb-question button[type=submit]').click(); true");
        const bool told =
            wait_for(shell,
                     "document.body.innerText.includes('couldn’t keep it on this computer') && "
                     "document.querySelector('.fb-question input').value === 'Writing an email'");
        ::setrlimit(RLIMIT_FSIZE, &before);  // room again for the picture
        snapshot(shell, dir / "feedback-answer-not-kept.png");
        return told ? 42 : 48;
      },
      std::chrono::seconds(90));
  EXPECT_EQ(status, 42) << "48: the page did not say the answer was not kept";
}
