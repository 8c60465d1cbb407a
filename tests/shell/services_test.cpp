// The small shell services: the autostart entry's quoting, the scoped file reads, the locale, and
// the fixed answers of the services this system stands in for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config/access_lists.h"
#include "shell/services/autostart/autostart.h"
#include "shell/services/fs/fs.h"
#include "shell/services/global_shortcuts/global_shortcuts.h"
#include "shell/services/opener/opener.h"
#include "shell/services/os_info/os_info.h"
#include "shell/services/permissions/permissions.h"
#include "shell/services/updater/updater.h"
#include "support/temp_dir.h"

using namespace pravik;
using namespace pravik::shell;
namespace fs = std::filesystem;

namespace {
using pravik::testing::TempDir;

Outcome call_service(ServiceRegistry& r, const std::string& service, const std::string& command,
                     Json args = Json::object()) {
  Outcome got = Outcome::failure("<no answer>");
  const auto* h = r.find(service);
  if (!h) return got;
  (*h)(ServiceCall{service, command, std::move(args), ViewInfo{1, "main", true},
                   [&](Outcome o) { got = std::move(o); }});
  return got;
}
}  // namespace

TEST(Autostart, QuotesExecArgumentsByTheDesktopEntryRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/usr/bin/pravik", "/usr/bin/pravik"},
      {"/opt/My Apps/pravik", "\"/opt/My Apps/pravik\""},
      {"/opt/a$b/pravik", "\"/opt/a\\\\$b/pravik\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a`b`", "\"/opt/a\\\\`b\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/pravik", "/opt/100%%/pravik"},
      {"/opt/x;rm -rf ~", "\"/opt/x;rm -rf ~\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    auto q = autostart::quote_exec_argument(c.in);
    ASSERT_TRUE(q.ok()) << c.in;
    EXPECT_EQ(*q, c.out) << c.in;
  }
  EXPECT_FALSE(autostart::quote_exec_argument("/opt/a\nExec=evil").ok());
  EXPECT_FALSE(autostart::exec_line("relative/pravik", {}).ok());
}

TEST(Autostart, WritesAndRemovesTheEntry) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_FALSE(autostart::is_enabled());
  ASSERT_TRUE(autostart::enable("/opt/My Apps/pravik").ok());
  EXPECT_TRUE(autostart::is_enabled());
  EXPECT_EQ(autostart::entry_path(), dir.path() / "autostart" / "com.pravik.desktop.desktop");
  std::ifstream in(autostart::entry_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/pravik\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  ASSERT_TRUE(autostart::disable().ok());
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_TRUE(autostart::disable().ok()) << "removing a missing entry is no error";
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(FileService, ReadsOnlyInsideTheApplicationFolders) {
  TempDir dir;
  ServiceEnv env{dir.path() / "data", dir.path() / "res", nullptr, {}, config::fs_path_admitted};
  fs::create_directories(env.app_data_dir / "recordings");
  fs::create_directories(env.resource_dir);
  std::ofstream(env.app_data_dir / "recordings" / "a.wav", std::ios::binary) << std::string("RI\0F", 4);
  std::ofstream(dir.path() / "outside.txt") << "secret";
  ServiceRegistry r;
  fs_service::register_service(r, env);

  auto bytes =
      call_service(r, "fs", "read_file", {{"path", (env.app_data_dir / "recordings" / "a.wav").string()}});
  ASSERT_TRUE(bytes.ok) << bytes.value;
  EXPECT_EQ(bytes.value, Json::array({'R', 'I', 0, 'F'}));
  EXPECT_EQ(call_service(r, "fs", "exists", {{"path", (env.app_data_dir / "nope").string()}}).value, false);
  auto listing = call_service(r, "fs", "read_dir", {{"path", (env.app_data_dir / "recordings").string()}});
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.value[0]["name"], "a.wav");

  const std::string outside = (dir.path() / "outside.txt").string();
  auto refused = call_service(r, "fs", "read_text_file", {{"path", outside}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "forbidden path: " + outside);
  const std::string climbing = (env.app_data_dir / ".." / "outside.txt").string();
  EXPECT_EQ(call_service(r, "fs", "read_file", {{"path", climbing}}).value, "forbidden path: " + climbing);
  EXPECT_FALSE(call_service(r, "fs", "read_file", {{"path", 3}}).ok);
}

TEST(FileService, WithoutAScopeCheckReadsNothing) {
  TempDir dir;
  ServiceEnv env{dir.path(), dir.path(), nullptr};
  std::ofstream(dir.path() / "a.txt") << "text";
  ServiceRegistry r;
  fs_service::register_service(r, env);
  opener::register_service(r, env);
  const std::string inside = (dir.path() / "a.txt").string();
  EXPECT_EQ(call_service(r, "fs", "read_text_file", {{"path", inside}}).value, "forbidden path: " + inside);
  EXPECT_EQ(call_service(r, "opener", "open_url", {{"url", "https://example.org/"}}).value,
            "Not allowed to open url https://example.org/");
}

TEST(OsInfo, TurnsLocaleVariablesIntoLanguageTags) {
  EXPECT_EQ(os_info::locale_tag_from(nullptr, nullptr, "de_DE.UTF-8"), "de-DE");
  EXPECT_EQ(os_info::locale_tag_from("", "fr_CA", "de_DE.UTF-8"), "fr-CA");
  EXPECT_EQ(os_info::locale_tag_from("sr_RS@latin", nullptr, nullptr), "sr-RS");
  EXPECT_EQ(os_info::locale_tag_from(nullptr, nullptr, "en"), "en");
  EXPECT_EQ(os_info::locale_tag_from("C", nullptr, "de_DE"), std::nullopt);
  EXPECT_EQ(os_info::locale_tag_from(nullptr, nullptr, "POSIX"), std::nullopt);
  EXPECT_EQ(os_info::locale_tag_from(nullptr, nullptr, nullptr), std::nullopt);
}

TEST(StandInServices, AnswerWhatThisSystemCanDo) {
  ServiceRegistry r;
  ServiceEnv env;
  env.opener_url_admitted = config::opener_url_admitted;
  permissions::register_service(r, env);
  global_shortcuts::register_service(r, env);
  updater::register_service(r, env, {});
  opener::register_service(r, env);
  EXPECT_EQ(call_service(r, "macos-permissions", "check_accessibility_permission").value, true);
  EXPECT_EQ(call_service(r, "macos-permissions", "request_microphone_permission").value, nullptr);
  EXPECT_FALSE(call_service(r, "macos-permissions", "grant_everything").ok);
  EXPECT_EQ(call_service(r, "global-shortcut", "is_registered", {{"shortcut", "ctrl+space"}}).value, false);
  EXPECT_FALSE(call_service(r, "global-shortcut", "register", {{"shortcuts", {"ctrl+space"}}}).ok);
  EXPECT_EQ(call_service(r, "updater", "check").value, updater::kUnavailable);
  auto file_link = call_service(r, "opener", "open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(file_link.value, "Not allowed to open url file:///etc/passwd");
  EXPECT_FALSE(call_service(r, "opener", "reveal_item_in_dir", {{"paths", {"relative/x"}}}).ok);
  EXPECT_FALSE(r.add("updater", [](ServiceCall) {})) << "one service per name";
}

TEST(Opener, RevealsOnlyTheApplicationsOwnFolders) {
  TempDir dir;
  ServiceEnv env{dir.path() / "data", dir.path() / "res", nullptr, dir.path() / "logs"};
  fs::create_directories(env.app_data_dir / "models");
  fs::create_directories(env.log_dir);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", env.app_data_dir / "link-out");
  const std::vector<fs::path> owned = {env.app_data_dir, env.log_dir};
  struct Case {
    fs::path path;
    bool admitted;
  };
  const Case cases[] = {
      {env.app_data_dir, true},
      {env.app_data_dir / "models" / "a.bin", true},
      {env.log_dir / "pravik.log", true},
      {env.app_data_dir / ".." / "elsewhere", false},
      {env.app_data_dir / "link-out" / "x", false},
      {dir.path() / "res" / "x", false},
      {"/etc/passwd", false},
      {"data/models", false},
      {dir.path() / "data-other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener::owned_path(c.path, owned), c.admitted) << c.path;
  EXPECT_FALSE(opener::owned_path(env.app_data_dir, {fs::path(), fs::path()}))
      << "no folder known, none owned";

  ServiceRegistry r;
  opener::register_service(r, env);
  auto outside = call_service(r, "opener", "reveal_item_in_dir", {{"paths", {"/etc/passwd"}}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.value, "Not allowed to show a path outside the application's folders: /etc/passwd");
  // One refused path refuses the call before any window opens.
  EXPECT_FALSE(call_service(r, "opener", "reveal_item_in_dir",
                            {{"paths", {(env.app_data_dir / "models").string(), "/home"}}})
                   .ok);
  Json many = Json::array();
  for (int i = 0; i < 5; ++i) many.push_back((env.app_data_dir / "models").string());
  auto too_many = call_service(r, "opener", "reveal_item_in_dir", {{"paths", many}});
  EXPECT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.value, "reveal_item_in_dir shows at most 4 paths at a time");
}
