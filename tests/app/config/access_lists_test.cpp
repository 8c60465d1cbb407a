// Who may call what: the service access lists case by case, the application-command lists of the
// windows, and the scopes of the file-system and opener services.
#include "app/config/access_lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

using namespace pravik::config;
namespace fs = std::filesystem;

TEST(WindowPatterns, MatchWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"annotation_editor_*", "annotation_editor_3", true},
      {"annotation_editor_*", "annotation_editor_", true},
      {"annotation_editor_*", "annotation_editor", false},
      {"video_*", "video_bar", true},
      {"video_*", "video", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"*", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.match) << c.pattern << " " << c.label;
}

TEST(ServiceAccess, AdmitsByWindow) {
  const auto& acl = ServiceAccessLists::instance();
  struct Case {
    const char* key;
    const char* window;
    std::size_t grants;  // 0: refused
  };
  const Case cases[] = {
      {"plugin:fs|read_file", "clipboard_panel", 0},
      {"plugin:fs|read_file", "main", 1},
      {"plugin:fs|read_file", "recording_overlay", 1},
      {"plugin:event|listen", "video_bar", 1},
      {"plugin:event|emit", "video_bar", 0},
      {"plugin:window|start_dragging", "video_card", 1},
      {"plugin:window|start_dragging", "video_studio", 1},
      {"plugin:window|start_dragging", "video_bar", 0},
      {"plugin:window|start_dragging", "story_large", 0},
      {"plugin:dialog|open", "annotation_editor_12", 1},
      {"plugin:dialog|open", "story_large", 0},
      {"plugin:autostart|enable", "main", 1},
      {"plugin:autostart|enable", "recording_overlay", 0},
      {"plugin:updater|check", "main", 1},
      {"plugin:updater|check", "recording_overlay", 1},
      {"plugin:os|locale", "main", 1},
      {"plugin:os|hostname", "main", 0},
      {"plugin:FS|read_file", "main", 0},
      {"plugin:fs|read_file", "stranger", 0},
      {"plugin:webview|internal_toggle_devtools", "main",
#ifdef NDEBUG
       0
#else
       1
#endif
      },
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acl.admit(c.key, c.window, c.window, true).size(), c.grants) << c.key << " from " << c.window;
  }
  // Every grant serves the application's own pages only.
  EXPECT_TRUE(acl.admit("plugin:fs|read_file", "main", "main", /*local_page=*/false).empty());
  EXPECT_EQ(service_not_allowed_text("plugin:fs|read_file"),
            "Command plugin:fs|read_file not allowed by ACL");
}

TEST(ServiceAccess, GivesEachWindowItsShare) {
  const auto& acl = ServiceAccessLists::instance();
  auto count = [&](const char* window) {
    std::size_t n = 0;
    for (const auto& [key, grants] : acl.allowed_list()) n += acl.allowed(key, window);
    return n;
  };
  const std::size_t all = acl.allowed_list().size();
  EXPECT_EQ(count("main"), all);
  EXPECT_EQ(count("recording_overlay"), all - 3);  // not the autostart commands
  EXPECT_EQ(count("annotation_editor_1"), 5u);
  EXPECT_EQ(count("video_studio"), 5u);
  EXPECT_EQ(count("video_card"), 3u);
  EXPECT_EQ(count("video_bar"), 2u);
  EXPECT_EQ(count("clipboard_panel"), 2u);
  EXPECT_EQ(count("nobody"), 0u);
}

TEST(AppCommandAccess, EachWindowCallsWhatItsPageNeeds) {
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "change_external_script_path_setting", true},
      {"main", "recording_delete", true},
      {"recording_overlay", "pill_menu", true},
      {"recording_overlay", "change_external_script_path_setting", false},
      {"recording_overlay", "change_post_process_api_key_setting", false},
      {"recording_overlay", "get_app_settings", true},
      {"annotation_editor_4", "editor_save_default", true},
      {"annotation_editor_4", "backdrop_picture", true},
      {"annotation_editor_4", "recording_delete", false},
      {"story_large", "story_large_ready", true},
      {"story_large", "backdrop_picture", false},
      {"video_card", "video_save", true},
      {"video_bar", "video_save", false},
      {"video_outline", "video_window_ready", true},
      {"video_outline", "recording_delete", false},
      {"video_chooser_2", "video_chooser_data", true},
      {"video_chooser_2", "onboarding_open_permission", true},
      {"story_ink", "story_ink_stroke", true},
      {"video_studio", "backdrop_picture", true},
      {"video_studio", "video_studio_export", true},
      {"video_studio", "change_theme_setting", false},
      {"clipboard_panel", "clipboard_paste", true},
      {"clipboard_panel", "get_history_entries", true},
      {"clipboard_panel", "delete_history_entry", false},
      {"", "get_app_settings", false},
      {"mainx", "get_app_settings", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_command_allowed(c.window, c.command), c.allowed) << c.window << " " << c.command;
}

TEST(Scopes, FilesOnlyInsideTheApplicationFolders) {
  pravik::testing::TempDir temp{"scope"};
  const fs::path root = temp.path();
  fs::create_directories(root / "data" / "a" / "b");
  fs::create_directories(root / "res");
  fs::create_directories(root / "home");
  std::ofstream(root / "home" / "secret") << "x";
  fs::create_symlink(root / "home", root / "data" / "link");
  const auto data = root / "data", res = root / "res";
  EXPECT_TRUE(fs_path_admitted(data / "a" / "b" / "c.wav", data, res));
  EXPECT_TRUE(fs_path_admitted(data, data, res));
  EXPECT_TRUE(fs_path_admitted(res / "sounds" / "x.wav", data, res));
  EXPECT_FALSE(fs_path_admitted(root / "home" / "secret", data, res));
  EXPECT_FALSE(fs_path_admitted(data / ".." / "home" / "secret", data, res));
  EXPECT_FALSE(fs_path_admitted(data / "link" / "secret", data, res)) << "a link must not lead out";
  EXPECT_FALSE(fs_path_admitted("relative/file", data, res));
  EXPECT_FALSE(fs_path_admitted(root / "data-other" / "x", data, res));

  EXPECT_TRUE(opener_url_admitted("https://example.org/help"));
  EXPECT_TRUE(opener_url_admitted("mailto:help@example.org"));
  EXPECT_FALSE(opener_url_admitted("http://example.org/"));
  EXPECT_FALSE(opener_url_admitted("file:///etc/passwd"));
  EXPECT_FALSE(opener_url_admitted("ftp://example.org/"));
  EXPECT_FALSE(opener_url_admitted("javascript:alert(1)"));
}
