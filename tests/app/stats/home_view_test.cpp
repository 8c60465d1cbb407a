// The Home view in the real application on a virtual display: first with nothing dictated (friendly
// zeros, never an error), then with a stats database of a few dictations, whose totals, the model
// in use, the dictation key and the data folder must show. Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "app/config/assets.h"
#include "app/stats/stats.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_event.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::ask_page;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

constexpr const char* kStats = "(document.querySelector('[data-testid=home-stats]')?.innerText ?? '')";

}  // namespace

TEST(HomeView, ShowsTheTotalsTheModelTheKeyAndTheFolder) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("home-view");
  const fs::path data = pravik::testing::private_home(home);
  std::ofstream(data / "settings_store.json") << R"({"settings": {"onboarding_completed": true}})";
  const fs::path shots = fs::path(PRAVIK_BINARY_DIR);

  int status = pravik::testing::run_main_window("home", [&](pravik::shell::Shell* shell) {
    // Nothing dictated yet: zeros and a hint, and no error text anywhere.
    if (!wait_for(
            shell,
            std::string(kStats) +
                ".includes('Dictations') && document.body.innerText.includes('after your first dictation')"))
      return pravik::testing::page_failure(shell, 45);
    const std::string empty = ask_page(shell, "document.querySelector('.home-view').innerText");
    if (empty.find("rror") != std::string::npos || empty.find("Couldn") != std::string::npos)
      return pravik::testing::page_failure(shell, 46);
    if (!wait_for(shell, "document.querySelector('[data-testid=home-model]').innerText.includes('demo')"))
      return pravik::testing::page_failure(shell, 47);
    if (!wait_for(shell, "document.querySelectorAll('[data-testid=home-key] kbd').length >= 2"))
      return pravik::testing::page_failure(shell, 48);
    if (!wait_for(shell, "document.getElementById('app-dir').innerText.includes('com.pravik.desktop')"))
      return pravik::testing::page_failure(shell, 49);
    snapshot(shell, shots / "home-view-empty.png");

    // Three dictations, one of them this week; a dictation's history event makes Home read again.
    const std::int64_t now = std::time(nullptr);
    for (std::int64_t at : {now - 30 * 86400, now - 20 * 86400, now - 60}) {
      if (!pravik::stats::record_dictation_stats(
               data, "one two three four five six seven eight nine ten eleven twelve", 16000 * 3, at)
               .ok())
        return pravik::testing::page_failure(shell, 50);
    }
    (void)pravik::testing::send_page_event("main", "history-update-payload",
                                           nlohmann::json{{"kind", "added"}});
    if (!wait_for(shell,
                  std::string(kStats) +
                      ".includes('36') && document.body.innerText.includes('12 words dictated this week')"))
      return pravik::testing::page_failure(shell, 51);
    snapshot(shell, shots / "home-view.png");
    return 42;
  });
  EXPECT_EQ(status, 42) << "45-46: the empty totals are missing or show an error; 47: no model; 48: no key; "
                           "49: no data folder; 50-51: the totals did not show; -1: hung";
}
