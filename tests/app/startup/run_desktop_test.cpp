// The whole start-up on a display: run() opens the main window with the page from the compiled
// table, the page calls a command through the bridge, and quitting ends run() with the exit code.
// A second launch meanwhile hands its command line over and ends at once. Quitting the whole
// application (its managers included) through the page or by a signal ends the process with the
// asked status, after every store has reached the disk.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/config/assets.h"
#include "app/startup/core_services.h"
#include "app/startup/run.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/store/store.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using pravik::testing::in_child;

// A private home with its own data, config and runtime folders for one run.
struct Home {
  pravik::testing::TempDir dir{"desk"};
  std::filesystem::path data = pravik::testing::private_home(dir);
  Home() {
    // These runs find no shipped resources, as the program does when none lie beside it.
    ::unsetenv("PRAVIK_RESOURCE_DIR");
  }
  nlohmann::json store(const std::string& name) const {
    std::ifstream in(data / name);
    return nlohmann::json::parse(in, nullptr, false);
  }
};

// With the whole application set up (the recording, model and speech managers), waits for the main
// page, changes a store, then runs `quit` on a thread of its own.
void quit_once_the_page_is_up(std::function<void(pravik::shell::Shell*)> quit) {
  pravik::startup::install_core_services();
  pravik::add_setup_step("quit once the page is up", [quit](pravik::AppContext& app) -> pravik::Status {
    std::thread([shell = app.shell, quit] {
      (void)pravik::testing::wait_for_main_page(shell);
      // A change just before the quit: its delayed save would come too late without the flush.
      if (auto store = pravik::shell::store::get_store("quit-probe.json"); store.ok())
        (*store)->set("last_change", "before the quit");
      quit(shell);
    }).detach();
    return {};
  });
}

}  // namespace

TEST(RunDesktop, StartsShowsTheMainPageAndQuits) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  Home home;

  int status = in_child([] {
    pravik::add_setup_step("quit once the page is up", [](pravik::AppContext& app) -> pravik::Status {
      std::thread([shell = app.shell] {
        // The page's frame subscribes to navigation once it has started.
        if (!pravik::testing::wait_for_main_page(shell)) return shell->quit(44);
        // Closing the main window only hides it; the application goes on.
        auto closed = pravik::shell::run_on_main<bool>([shell] {
          gtk_window_close(GTK_WINDOW(shell->native_window("main")));
          return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto hidden = pravik::shell::run_on_main<bool>([shell] {
          auto visible = shell->is_visible("main");
          return shell->has_window("main") && visible.ok() && !*visible;
        });
        if (!closed || !hidden || !*hidden) {
          shell->quit(45);
          return;
        }
        // A second launch while this one runs hands over and ends with 0: this same test
        // program, started afresh in its second-launch role.
        std::string filter = "--gtest_filter=RunDesktop.SecondLaunchRole";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
        ::setenv("PRAVIK_TEST_SECOND_LAUNCH", "1", 1);
        pid_t second = 0;
        int st = 1;
        if (::posix_spawn(&second, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0)
          ::waitpid(second, &st, 0);
        shell->quit(WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 42 : 43);
      }).detach();
      return {};
    });
    pravik::CliArgs args;
    return pravik::run(args);
  });
  EXPECT_EQ(status, 42) << "43: the second launch did not hand over; 44: the page never came up; 45: closing "
                           "destroyed the main "
                           "window; -1: hung";
}

// Only as the second launch of the test above: hands over and reports run()'s status.
TEST(RunDesktop, SecondLaunchRole) {
  const char* role = std::getenv("PRAVIK_TEST_SECOND_LAUNCH");
  if (!role || std::string(role) != "1")
    GTEST_SKIP() << "runs only as the second launch of StartsShowsTheMainPageAndQuits";
  pravik::CliArgs args;
  int status = pravik::run(args);
  std::_Exit(status == 0 ? 0 : 9);
}

// The page's exit command ends the process with the code it asked for, and what was changed just
// before has reached the disk.
TEST(RunDesktop, QuitThroughThePageEndsWithItsStatusAndFlushesTheStores) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  Home home;
  int status = in_child(
      [] {
        quit_once_the_page_is_up([](pravik::shell::Shell* shell) {
          (void)pravik::shell::run_on_main<bool>([shell] {
            shell->evaluate(
                "main",
                "window.__PRAVIK_IPC__.post(JSON.stringify({id: 90001, cmd: 'plugin:process|exit', "
                "args: {code: 7}})); true",
                [](pravik::Result<std::string>) {});
            return true;
          });
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(60), /*like_main=*/true);
  EXPECT_EQ(status, 7) << "134: aborted while the process ended; -1: hung";
  EXPECT_EQ(home.store("quit-probe.json").value("last_change", ""), "before the quit");
}

// A request to end from outside (the session logging out) quits the same orderly way.
TEST(RunDesktop, TerminationSignalQuitsInOrder) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  Home home;
  int status = in_child(
      [] {
        quit_once_the_page_is_up([](pravik::shell::Shell*) { ::kill(::getpid(), SIGTERM); });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(60), /*like_main=*/true);
  EXPECT_EQ(status, 0) << "143: ended by the signal without quitting; -1: hung";
  EXPECT_EQ(home.store("quit-probe.json").value("last_change", ""), "before the quit");
}

// Portable mode keeps the web views' storage and cache in the data folder beside the program, not in
// the user's folders. The program here is this test program, copied beside a portable marker and
// started afresh in its portable role.
TEST(RunDesktop, PortableModeKeepsTheWebViewsFilesInData) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  Home home;
  pravik::testing::TempDir app{"portable-app"};
  const fs::path exe = app.path() / "run_desktop_test";
  std::error_code ec;
  fs::create_hard_link("/proc/self/exe", exe, ec);
  if (ec) fs::copy_file(fs::read_symlink("/proc/self/exe"), exe, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ofstream(app.path() / "portable") << "Vakro Portable Mode";

  std::string filter = "--gtest_filter=RunDesktop.PortableRole";
  char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
  ::setenv("PRAVIK_TEST_PORTABLE_ROLE", "1", 1);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  ::unsetenv("PRAVIK_TEST_PORTABLE_ROLE");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the portable run failed: " << status;

  const fs::path data = app.path() / "Data";
  EXPECT_TRUE(fs::is_directory(data / "webview-data"));
  EXPECT_TRUE(fs::is_directory(data / "webview-cache"));
  for (const char* user_folder : {"data", "cache"}) {
    for (const char* name : {"run_desktop_test", "pravik"})
      EXPECT_FALSE(fs::exists(home.dir.path() / user_folder / name)) << user_folder << "/" << name;
  }
}

// Only as the portable run of the test above: stores something in the page, then quits.
TEST(RunDesktop, PortableRole) {
  const char* role = std::getenv("PRAVIK_TEST_PORTABLE_ROLE");
  if (!role || std::string(role) != "1") GTEST_SKIP() << "runs only as the portable run";
  pravik::add_setup_step("store in the page, then quit", [](pravik::AppContext& app) -> pravik::Status {
    std::thread([shell = app.shell] {
      (void)pravik::testing::wait_for_main_page(shell);
      (void)pravik::shell::run_on_main<bool>([shell] {
        shell->evaluate("main", "localStorage.setItem('probe', 'kept'); true",
                        [](pravik::Result<std::string>) {});
        return true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      shell->quit(0);
    }).detach();
    return {};
  });
  pravik::CliArgs args;
  std::_Exit(pravik::run(args));
}

// Heavy page traffic with the control signal (SIGUSR1) watched: the web engine's collector must use
// a signal of its own, or it waits for ever for a main thread that never sees its signal, and the
// window stops answering. The page posts 40,000 calls in bursts and the window must answer all of
// them and a question after.
TEST(RunDesktop, ThePageAnswersThroughTensOfThousandsOfCalls) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  Home home;
  int status = in_child(
      [] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("post many calls", [](pravik::AppContext& app) -> pravik::Status {
          std::thread([shell = app.shell] {
            if (!pravik::testing::wait_for_main_page(shell)) return shell->quit(44);
            const std::string script = R"((function(){
              const ipc = window.__PRAVIK_IPC__, page = ipc.reply;
              window.__answered = 0;
              ipc.reply = function(id, ok, value) {
                if (id >= 700000) { window.__answered++; return; }
                return page && page.apply(this, arguments);
              };
              let next = 0;
              (function burst() {
                for (let i = 0; i < 1000 && next < 40000; ++i, ++next)
                  ipc.post(JSON.stringify({id: 700000 + next, cmd: 'no_such_command_' + (next % 7),
                                           args: {pad: 'x'.repeat(64 + next % 512)}}));
                if (next < 40000) setTimeout(burst, 0);
              })();
              return true;
            })())";
            if (pravik::testing::ask_page(shell, script) != "true") return shell->quit(45);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
            while (pravik::testing::ask_page(shell, "window.__answered >= 40000") != "true") {
              if (std::chrono::steady_clock::now() > end) return shell->quit(46);
              std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            shell->quit(pravik::testing::ask_page(shell, "6 * 7") == "42" ? 42 : 47);
          }).detach();
          return {};
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(200));
  EXPECT_EQ(status, 42)
      << "44: the page never came up; 45: the script did not run; 46: the calls were not all "
         "answered; 47: the window stopped answering; -1: hung";
}
