// The transcription manager with ONNX models, as dictation uses it: a model folder of the registry
// loads into the engine slot with its events, a recording becomes the family's text under the
// user's language and translation settings, an unload empties the slot, and a damaged folder is a
// "loading_failed" event with the family's load error.
#include <gtest/gtest.h>

#include <mutex>

#include "app/transcription/transcription_manager.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace pravik::transcription {
namespace {

const fs::path kModels = fs::path(PRAVIK_BINARY_DIR) / "onnx_models";

class OnnxManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "models");
    fs::copy(kModels / "canary", dir_.path() / "models" / "canary-180m-flash", fs::copy_options::recursive);
    fs::copy(kModels / "gigaam", dir_.path() / "models" / "giga-am-v3-int8", fs::copy_options::recursive);
    fs::remove(dir_.path() / "models" / "giga-am-v3-int8" / "vocab.txt");
    settings_.model_unload_timeout = settings::ModelUnloadTimeout::never;
    models::ModelManagerOptions options;
    options.models_dir = dir_.path() / "models";
    options.settings.load = [] { return models::ModelSettings{"canary-180m-flash", true, false}; };
    options.settings.write = [](const models::ModelSettings&) {};
    auto mm = models::ModelManager::create(std::move(options));
    ASSERT_TRUE(mm.ok()) << mm.message();
    models_ = *mm;
    TranscriptionHooks hooks;
    hooks.start_watcher = false;
    hooks.load_settings = [this] {
      std::lock_guard lock(mutex_);
      return settings_;
    };
    hooks.events = [this](const commands::PageEvent& event, std::string_view) {
      std::lock_guard lock(mutex_);
      events_.push_back(event.ordered());
    };
    tm_ = TranscriptionManager::create(models_, hooks);
  }
  void TearDown() override {
    tm_.reset();
    models_.reset();
  }
  std::vector<std::string> event_types() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e["event_type"]);
    return out;
  }
  void set_language(const std::string& lang, bool translate) {
    std::lock_guard lock(mutex_);
    settings_.selected_language = lang;
    settings_.translate_to_english = translate;
  }
  static std::vector<float> samples() { return std::vector<float>(24000, 0.01f); }

  pravik::testing::TempDir dir_{"onnx-manager"};
  std::mutex mutex_;
  settings::AppSettings settings_;
  std::vector<nlohmann::ordered_json> events_;
  std::shared_ptr<models::ModelManager> models_;
  std::shared_ptr<TranscriptionManager> tm_;
};

TEST_F(OnnxManager, LoadsTranscribesWithTheLanguageSettingsAndUnloads) {
  ASSERT_TRUE(tm_->load_model("canary-180m-flash").ok());
  EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  EXPECT_EQ(tm_->loaded_model_id(), "canary-180m-flash");
  EXPECT_EQ(tm_->bound_backend_name(), "onnx");
  auto text = tm_->transcribe_samples(samples());
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, "the quick fox<");
  set_language("de", false);
  text = tm_->transcribe_samples(samples());
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, "der fox");
  set_language("de", true);
  text = tm_->transcribe_samples(samples());
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, "the quick fox<");
  tm_->unload_model();
  EXPECT_FALSE(tm_->is_model_loaded());
  EXPECT_EQ(event_types().back(), "unloaded");
  EXPECT_FALSE(tm_->transcribe_samples(samples()).ok());
}

TEST_F(OnnxManager, ADamagedFolderIsALoadingFailedEventAndLeavesNothingLoaded) {
  ASSERT_TRUE(tm_->load_model("canary-180m-flash").ok());
  auto failed = tm_->load_model("gigaam-v3-e2e-ctc");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message().rfind("Failed to load gigaam model gigaam-v3-e2e-ctc: model not found: ", 0), 0u)
      << failed.message();
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back()["event_type"], "loading_failed");
  EXPECT_EQ(events_.back()["error"], failed.message());
  EXPECT_FALSE(tm_->loaded_model_id());
}

}  // namespace
}  // namespace pravik::transcription
