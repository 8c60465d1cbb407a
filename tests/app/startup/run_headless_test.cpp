// A headless run never needs a display: run() answers with the headless work's status while
// DISPLAY is unset, and registers no single instance.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup/run.h"

TEST(RunHeadless, RunsTheWorkWithoutADisplay) {
  ASSERT_EQ(std::getenv("DISPLAY") ? std::string(std::getenv("DISPLAY")) : std::string(), "");
  char tmpl[] = "/tmp/pravik-run-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  pravik::CliArgs args;
  args.list_models = true;
  bool ran = false;
  int status = pravik::run(args, {.headless = [&](const pravik::CliArgs& a) {
                             ran = a.list_models;
                             return 3;
                           }});
  EXPECT_TRUE(ran);
  EXPECT_EQ(status, 3);
}
