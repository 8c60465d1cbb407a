// The one-time defaults markers and the refresh of the built-in clean-up prompt.
#include "app/settings/markers.h"

#include "app/settings/cleanup_prompt.h"
#include "app/settings/defaults.h"
#include "test_support.h"

namespace pravik::settings {
namespace {

using testing::DataFolderTest;
namespace fs = std::filesystem;

class DefaultsMarkers : public DataFolderTest {};

const char* kMarkers[] = {".brindlewave-defaults-v1", ".brindlewave-defaults-v2", ".brindlewave-defaults-v3",
                          ".brindlewave-defaults-v4"};

TEST_F(DefaultsMarkers, FirstLaunchAppliesAllFourOnceAndThenKeepsTheUsersChoices) {
  ASSERT_TRUE(update_settings([](AppSettings& s) {
                s.audio_feedback = false;
                s.app_language = "de";
                return Status{};
              }).ok());
  apply_defaults_markers_in(data_);
  AppSettings s = load_settings();
  EXPECT_EQ(s.recording_retention_period, RecordingRetentionPeriod::months3);
  EXPECT_EQ(s.overlay_style, OverlayStyle::minimal);
  EXPECT_EQ(s.app_language, "en");
  EXPECT_TRUE(s.audio_feedback);
  for (const char* m : kMarkers) {
    EXPECT_TRUE(fs::exists(data_ / m)) << m;
    EXPECT_EQ(fs::file_size(data_ / m), 0u);
  }

  ASSERT_TRUE(update_settings([](AppSettings& x) {
                x.overlay_style = OverlayStyle::live;
                x.app_language = "fr";
                return Status{};
              }).ok());
  const std::string before = testing::read_file(store_file());
  apply_defaults_markers_in(data_);
  EXPECT_EQ(testing::read_file(store_file()), before) << "no marker missing, nothing written";
}

TEST_F(DefaultsMarkers, OnlyTheMissingMarkerApplies) {
  for (const char* m : kMarkers) testing::write_file(data_ / m, "");
  fs::remove(data_ / ".brindlewave-defaults-v2");
  ASSERT_TRUE(update_settings([](AppSettings& s) {
                s.overlay_style = OverlayStyle::live;
                s.app_language = "fr";
                return Status{};
              }).ok());
  apply_defaults_markers_in(data_);
  AppSettings s = load_settings();
  EXPECT_EQ(s.overlay_style, OverlayStyle::minimal);
  EXPECT_EQ(s.app_language, "fr");
  EXPECT_EQ(s.recording_retention_period, RecordingRetentionPeriod::preserve_limit);
}

TEST_F(DefaultsMarkers, MarkerThatCannotBeRecordedDoesNotResetTheChoice) {
  ASSERT_TRUE(update_settings([](AppSettings& s) {
                s.app_language = "fr";
                s.audio_feedback = false;
                return Status{};
              }).ok());
  // The marker folder is a file: no marker can be created in it.
  const fs::path folder = data_ / "blocked-file";
  testing::write_file(folder, "");
  apply_defaults_markers_in(folder);
  apply_defaults_markers_in(folder);  // and again at the next launch
  EXPECT_EQ(load_settings().app_language, "fr");
  EXPECT_FALSE(load_settings().audio_feedback);
  EXPECT_EQ(logs_.count("Failed to record Brindlewave defaults marker: "), 8);
}

struct PromptCase {
  const char* name;
  std::function<std::string()> stored;
  bool saved;
  std::function<std::string()> expected;
};

TEST_F(DefaultsMarkers, PromptRefreshFollowsTheBuiltInTextUnlessTheUserWroteTheirOwn) {
  const std::vector<PromptCase> cases = {
      {"list default", [] { return default_post_process_prompts()[0].prompt; }, true,
       [] { return std::string(BUILTIN_CLEANUP_PROMPT); }},
      {"only the placeholder", [] { return std::string("${output}"); }, true,
       [] { return std::string(BUILTIN_CLEANUP_PROMPT); }},
      {"only white space", [] { return std::string(" \n "); }, true,
       [] { return std::string(BUILTIN_CLEANUP_PROMPT); }},
      {"user text with the placeholder", [] { return std::string("\nBe terse.\n${output}\n"); }, true,
       [] { return std::string("Be terse."); }},
      {"user text already clean", [] { return std::string("Be terse."); }, false,
       [] { return std::string("Be terse."); }},
      {"current text", [] { return std::string(BUILTIN_CLEANUP_PROMPT); }, false,
       [] { return std::string(BUILTIN_CLEANUP_PROMPT); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
                  s.post_process_prompts = default_post_process_prompts();
                  s.post_process_prompts[0].prompt = c.stored();
                  s.post_process_prompts.push_back({"mine", "Mine", "untouched ${output}"});
                  return Status{};
                }).ok());
    const std::string before = testing::read_file(store_file());
    refresh_default_prompt();
    EXPECT_EQ(testing::read_file(store_file()) != before, c.saved);
    const AppSettings s = load_settings();
    EXPECT_EQ(s.post_process_prompts[0].prompt, c.expected());
    EXPECT_EQ(s.post_process_prompts[1].prompt, "untouched ${output}");
  }

  ASSERT_TRUE(update_settings([](AppSettings& s) {
                s.post_process_prompts = {{"mine", "Mine", "x"}};
                return Status{};
              }).ok());
  const std::string before = testing::read_file(store_file());
  refresh_default_prompt();
  EXPECT_EQ(testing::read_file(store_file()), before);
}

}  // namespace
}  // namespace pravik::settings
