// A headless run never needs a display: run() answers with the headless work's status while
// DISPLAY is unset, registers no single instance, and turns anything the work throws into status 1.
// Log lines name source files relative to the project. A run whose work ends before the main loop
// starts still ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/startup/beside_loop.h"
#include "app/startup/main_window.h"
#include "app/startup/run.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace {

// run() sets up process-wide state once, so each run goes in a child of its own.
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class RunHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("DISPLAY") ? std::string(std::getenv("DISPLAY")) : std::string(), "");
    ::setenv("HOME", home_.str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.str() + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_.str() + "/state").c_str(), 1);
  }
  pravik::testing::TempDir home_{"run"};
};

TEST_F(RunHeadless, RunsTheWorkWithoutADisplay) {
  int status = in_child([] {
    pravik::CliArgs args;
    args.list_models = true;
    bool ran = false;
    int code = pravik::run(args, {.headless = [&](const pravik::CliArgs& a) {
                             ran = a.list_models;
                             return 3;
                           }});
    return ran ? code : 9;
  });
  EXPECT_EQ(status, 3);
}

TEST_F(RunHeadless, WorkThatThrowsEndsWithStatusOne) {
  int status = in_child([] {
    pravik::CliArgs args;
    args.list_devices = true;
    return pravik::run(args, {.headless = [](const pravik::CliArgs&) -> int {
                         throw std::runtime_error("the disk went away");
                       }});
  });
  EXPECT_EQ(status, 1);
}

TEST_F(RunHeadless, LogLinesNameSourceFilesRelativeToTheProject) {
  std::mutex m;
  std::vector<std::string> lines;
  int sink = pravik::log::add_sink(nullptr, [&](const pravik::log::Record& r) {
    std::lock_guard lock(m);
    lines.emplace_back(r.message);
  });
  pravik::startup::show_main_window();
  pravik::log::remove_sink(sink);
  std::lock_guard lock(m);
  bool found = false;
  for (const auto& l : lines) {
    if (l.rfind("Main window shown, asked at ", 0) != 0) continue;
    found = true;
    EXPECT_EQ(l.rfind("Main window shown, asked at tests/app/startup/run_headless_test.cpp:", 0), 0u) << l;
  }
  EXPECT_TRUE(found);
}

// A work that fails at once (a file that is no WAV file) can end before the main thread is inside
// its loop; the quit it asks then waits for the loop. Once it was run on the worker at once, the
// loop started afterwards and the program never ended.
TEST(BesideLoop, AQuitAskedBeforeTheLoopRunsEndsIt) {
  struct Guard {
    GMainLoop* loop;
    bool fired = false;
  } guard{g_main_loop_new(nullptr, FALSE)};
  std::thread([&] { pravik::startup::quit_when_running(guard.loop); }).join();
  const guint id = g_timeout_add_seconds(
      60,
      [](gpointer g) -> gboolean {
        auto* s = static_cast<Guard*>(g);
        s->fired = true;
        g_main_loop_quit(s->loop);
        return G_SOURCE_REMOVE;
      },
      &guard);
  g_main_loop_run(guard.loop);
  EXPECT_FALSE(guard.fired) << "the quit asked before the loop ran was lost";
  if (!guard.fired) g_source_remove(id);
  g_main_loop_unref(guard.loop);

  // The whole run as the programs make it: the work's status, and status 1 for what it throws.
  EXPECT_EQ(pravik::startup::run_beside_loop([] { return 7; }), 7);
  EXPECT_EQ(pravik::startup::run_beside_loop([]() -> int { throw std::runtime_error("gone"); }), 1);
}

}  // namespace
