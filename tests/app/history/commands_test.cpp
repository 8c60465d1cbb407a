// The history's page commands through the real dispatcher, over a real settings store and history
// in a temporary data folder: argument decoding, the answers the page sees, the retention settings.
#include <gtest/gtest.h>

#include "app/audio/wav_writer.h"
#include "app/history/history_manager.h"
#include "app/history/register_commands.h"
#include "app/settings/test_support.h"
#include "support/inline_dispatch.h"

namespace pravik::testing {
namespace {

using commands::Json;

class HistoryCommandsTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    commands::command_type_collector(registry_);
    history::register_history_commands(registry_);
    ASSERT_TRUE(registry_.problems().empty()) << registry_.problems().front();
    history::HistoryOptions options;
    options.data_dir = data_;
    options.emit = [this](const history::HistoryUpdatePayload& p) -> Status {
      events_.push_back(history::to_json(p));
      return {};
    };
    auto m = history::HistoryManager::create(options);
    ASSERT_TRUE(m.ok()) << m.message();
    history_ = *m;
    states_.manage(history_);
  }

  void add(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "vakro-" + std::to_string(100 + i) + ".wav";
      ASSERT_TRUE(audio::save_wav(history_->recordings_dir() / name, std::vector<float>(16, 0.f)).ok());
      ASSERT_TRUE(history_->save_history_entry(name, "words " + std::to_string(i), false).ok());
    }
  }

  commands::CommandRegistry registry_;
  commands::StateRegistry states_;
  InlineDispatch call_{registry_, states_};
  std::shared_ptr<history::HistoryManager> history_;
  std::vector<nlohmann::ordered_json> events_;
};

TEST_F(HistoryCommandsTest, PagesComeBackAsThePageReadsThem) {
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) -> Status {
                s.recording_retention_period = settings::RecordingRetentionPeriod::never;
                return {};
              }).ok());
  add(3);
  auto first = call_("get_history_entries", {{"cursor", nullptr}, {"limit", 2}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["has_more"], true);
  ASSERT_EQ(first.value["entries"].size(), 2u);
  EXPECT_EQ(first.value["entries"][0]["id"], 3);
  EXPECT_TRUE(first.value["entries"][0]["post_processed_text"].is_null());
  auto rest = call_("get_history_entries", {{"cursor", 2}, {"limit", 2}});
  ASSERT_TRUE(rest.ok);
  EXPECT_EQ(rest.value["entries"].size(), 1u);
  EXPECT_EQ(rest.value["has_more"], false);
}

// Page values the commands refuse: (command, payload) -> part of the answer.
TEST_F(HistoryCommandsTest, BadValuesAreRefusedWithASentence) {
  struct Case {
    const char* command;
    Json payload;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"update_history_limit", {{"limit", -1}}, "invalid value"},
      {"update_history_limit", {{"limit", 2.5}}, "invalid type"},
      {"update_recording_retention_period", {{"period", "days_3"}}, "Invalid retention period: days_3"},
      {"update_recording_retention_period", {{"period", "Days3"}}, "Invalid retention period: Days3"},
      {"get_audio_file_path", {{"fileName", "../history.db"}}, "is not the name of a file"},
      {"get_audio_file_path", {{"fileName", "/etc/passwd"}}, "is not the name of a file"},
      {"toggle_history_entry_saved", {{"id", 5}}, "Query returned no rows"},
  };
  const auto before = settings::load_settings().recording_retention_period;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    auto o = call_(c.command, c.payload);
    ASSERT_FALSE(o.ok);
    EXPECT_NE(o.value.get<std::string>().find(c.answer), std::string::npos) << o.value;
  }
  EXPECT_EQ(settings::load_settings().recording_retention_period, before);
  EXPECT_TRUE(events_.empty());
}

TEST_F(HistoryCommandsTest, RetentionSettingsAreStoredThenApplied) {
  ASSERT_TRUE(call_("update_recording_retention_period", {{"period", "never"}}).ok);
  add(4);
  EXPECT_EQ(history_->list_history_page(std::nullopt, std::nullopt)->entries.size(), 4u);
  ASSERT_TRUE(call_("update_history_limit", {{"limit", 1}}).ok);
  EXPECT_EQ(settings::load_settings().history_limit, 1u);
  EXPECT_EQ(history_->list_history_page(std::nullopt, std::nullopt)->entries.size(), 4u) << "never keeps all";
  auto o = call_("update_recording_retention_period", {{"period", "preserve_limit"}});
  ASSERT_TRUE(o.ok) << o.value;
  EXPECT_EQ(settings::load_settings().recording_retention_period,
            settings::RecordingRetentionPeriod::preserve_limit);
  auto left = history_->list_history_page(std::nullopt, std::nullopt);
  ASSERT_EQ(left->entries.size(), 1u);
  EXPECT_EQ(left->entries[0].file_name, "vakro-103.wav");
  EXPECT_FALSE(fs::exists(history_->recordings_dir() / "vakro-100.wav"));
  EXPECT_TRUE(fs::exists(history_->recordings_dir() / "vakro-103.wav"));
}

TEST_F(HistoryCommandsTest, TheStandInsAnswerForDictationsWithoutScreenshots) {
  auto stories = call_("get_stories", {{"fileNames", {"vakro-1.wav"}}});
  ASSERT_TRUE(stories.ok);
  EXPECT_EQ(stories.value, Json::object());
  auto copy = call_("copy_story_images", {{"fileName", "vakro-1.wav"}});
  EXPECT_FALSE(copy.ok);
  auto retry = call_("cloud_retry", {{"id", 1}});
  ASSERT_FALSE(retry.ok);
  EXPECT_EQ(retry.value, "The speech engine is not available");
}

}  // namespace
}  // namespace pravik::testing
