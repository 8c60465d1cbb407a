// Running the real application with its main window on one view, for display tests: a private
// home for the run (support/private_home.h), and the application started in a child whose status is what the
// test's steps answer once the page listens for navigation.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/commands/events.h"
#include "app/startup/core_services.h"
#include "app/startup/run.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "support/page_driver.h"
#include "support/page_event.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace pravik::testing {

// Polls until the main page listens for navigation, for up to half a minute; answers whether it
// came up.
inline bool wait_for_main_page(shell::Shell* shell) {
  for (int i = 0; i < 600; ++i) {
    auto up =
        shell::run_on_main<bool>([shell] { return shell->bridge()->has_subscriber("main", "shell-go"); });
    if (up && *up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs the application in a child, then `steps` on a thread of its own once the main page is up;
// with a `route`, the main window is first shown on it (and on `item`, when one is given). The
// child's status is what `steps` answers (44 when the page never came up, -1 when the run hung
// past `limit`).
inline int run_main_window(const std::string& route, const nlohmann::json& item,
                           std::function<int(shell::Shell*)> steps,
                           std::chrono::seconds limit = std::chrono::seconds(120)) {
  return in_child(
      [route, item, steps] {
        startup::install_core_services();
        add_setup_step("open the view under test", [route, item, steps](AppContext& app) -> Status {
          std::thread([shell = app.shell, route, item, steps] {
            if (!wait_for_main_page(shell)) return shell->quit(44);
            if (!route.empty()) {
              (void)shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
              (void)testing::send_page_event("main", "shell-go", {{"route", route}, {"item", item}});
            }
            shell->quit(steps(shell));
          }).detach();
          return {};
        });
        CliArgs args;
        return run(args);
      },
      limit);
}

inline int run_main_window(const std::string& route, std::function<int(shell::Shell*)> steps,
                           std::chrono::seconds limit = std::chrono::seconds(120)) {
  return run_main_window(route, nullptr, std::move(steps), limit);
}

// Answers `code` after printing what the page shows, so that a failed step can be read in the log.
inline int page_failure(shell::Shell* shell, int code) {
  const std::string shown =
      ask_page(shell, "document.querySelector('.content')?.innerText ?? document.body.innerText");
  // An empty answer is a page that did not answer within ask_page's ten seconds (or shows nothing).
  std::fprintf(
      stderr, "step %d failed; the page shows:\n%s\n", code,
      shown.empty() ? "(nothing: the page did not answer within ten seconds, or is blank)" : shown.c_str());
  return code;
}

// Sets a text field through React's value setter so that its change handler runs.
inline std::string type_into(const std::string& selector, const std::string& text) {
  return "(() => { const i = document.querySelector(" + nlohmann::json(selector).dump() +
         "); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
         nlohmann::json(text).dump() +
         "); i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()";
}

}  // namespace pravik::testing
