// The capture shortcuts: their file, the start-up rule and the changes with their checks.
#include "app/shortcuts/capture_shortcuts.h"

#include <gtest/gtest.h>

#include "app/settings/test_support.h"
#include "app/shortcuts/canonical.h"

namespace pravik::shortcuts {
namespace {

class CaptureShortcuts : public pravik::testing::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    load_capture_shortcuts(data_);
  }
  void TearDown() override {
    set_capture_choices({});
    DataFolderTest::TearDown();
  }
  std::string current(const char* id) {
    for (const auto& r : list_capture_shortcuts())
      if (r.id == id) return r.current_binding;
    return "?";
  }
};

TEST_F(CaptureShortcuts, ChangesAreCheckedStoredAndResetToTheDefault) {
  const std::pair<const char*, const char*> refused[] = {
      {"shift+4", "pravik-shortcut:needsModifier"},
      {"super", "pravik-shortcut:needsKey"},
      {"ctrl+alt+space", "pravik-shortcut:taken:transcribe"},
      {"super+shift+2", "pravik-shortcut:taken:quick_full_screen"},
      {"super+k", "pravik-shortcut:reserved"},
  };
  for (const auto& [keys, error] : refused)
    EXPECT_EQ(set_capture_shortcut("quick_text", keys).message(), error) << keys;
  EXPECT_EQ(set_capture_shortcut("nope", "ctrl+a").message(), "pravik-shortcut:unknown");
  EXPECT_EQ(reset_capture_shortcut("nope").message(), "pravik-shortcut:unknown");

  ASSERT_TRUE(set_capture_shortcut("quick_text", "F6").ok());
  EXPECT_EQ(current("quick_text"), "f6");
  auto stored = nlohmann::json::parse(pravik::testing::read_file(data_ / "shortcuts.json"));
  EXPECT_EQ(stored["quick_text"], "f6");

  // The same keys as the default, written another way: the entry goes.
  ASSERT_TRUE(set_capture_shortcut("quick_text", "Shift+Win+1").ok());
  EXPECT_EQ(current("quick_text"), "super+shift+1");
  stored = nlohmann::json::parse(pravik::testing::read_file(data_ / "shortcuts.json"));
  EXPECT_FALSE(stored.contains("quick_text"));

  ASSERT_TRUE(set_capture_shortcut("quick_full_screen", "").ok());
  EXPECT_EQ(current("quick_full_screen"), "");
  EXPECT_TRUE(logs_.any(log::Level::info, "Shortcut 'quick_full_screen' is now off"));
  EXPECT_TRUE(set_capture_shortcut("quick_text", "super+shift+2").ok()) << "free once the other is off";
}

TEST_F(CaptureShortcuts, ThePasteKeysKeepTheirChordOnly) {
  ASSERT_TRUE(set_capture_shortcut("clipboard_slots", "control+shift+5").ok());
  EXPECT_EQ(current("clipboard_slots"), "control+shift");
  for (const char* bad : {"control+shift+0", "control+shift+12", "control+shift+a"})
    EXPECT_EQ(set_capture_shortcut("clipboard_slots", bad).message(), "pravik-shortcut:needsNumber") << bad;
  EXPECT_EQ(set_capture_shortcut("clipboard_slots", "shift+3").message(), "pravik-shortcut:needsModifier");
}

TEST_F(CaptureShortcuts, StartUpSwitchesOffAShortcutWhoseKeysAreTaken) {
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) {
                s.bindings["transcribe"].current_binding = "cmd+shift+4";
                return Status{};
              }).ok());
  pravik::testing::write_file(data_ / "shortcuts.json", R"({"quick_text": "F7", "other": "x"})");
  load_capture_shortcuts(data_);
  EXPECT_EQ(current("quick_screenshot"), "");
  EXPECT_EQ(current("quick_text"), "f7");
  EXPECT_TRUE(
      logs_.any(log::Level::info,
                "Shortcut 'quick_screenshot': its usual keys are already chosen for another, so it is off"));
  auto stored = nlohmann::json::parse(pravik::testing::read_file(data_ / "shortcuts.json"));
  EXPECT_EQ(stored["quick_screenshot"], "");
  EXPECT_FALSE(stored.contains("other"));

  pravik::testing::write_file(data_ / "shortcuts.json", "{\"quick_text\": 5}");
  load_capture_shortcuts(data_);
  EXPECT_EQ(current("quick_text"), "super+shift+1")
      << "a file that is not an object of texts counts as empty";
}

TEST_F(CaptureShortcuts, WithoutADataFolderChangesLastForTheRun) {
  load_capture_shortcuts(std::nullopt);
  EXPECT_TRUE(
      logs_.any(log::Level::error, "No data folder: shortcuts stay as usual and a change won't be kept"));
  ASSERT_TRUE(set_capture_shortcut("quick_text", "F8").ok());
  EXPECT_EQ(current("quick_text"), "f8");
}

}  // namespace
}  // namespace pravik::shortcuts
