// Whole dictations through the real pipeline with the cloud chosen: a headless microphone plays
// the sample's speech, the real recorder feeds the stream through the cloud's hook, and a local
// speech service answers, refuses or fails; the demo model on this machine takes over when the cloud
// cannot. The audio is on disk before the network is asked, and the retry of a stored dictation
// goes through the cloud too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>

#include "app/audio/audio_test_support.h"
#include "app/audio/manager.h"
#include "app/cloud/commands.h"
#include "app/cloud/start.h"
#include "app/dictation/dictation.h"
#include "app/history/history_manager.h"
#include "app/models/model_manager.h"
#include "app/transcription/transcription_manager.h"
#include "cloud_fixture.h"
#include "support/wait_until.h"

namespace pravik::cloud::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dictation::ActionRequest;
using dictation::DictationApp;

const fs::path kResources = fs::path(PRAVIK_SOURCE_DIR) / "resources";
const std::string kMacWords = "best country every cut take town";

std::vector<float> demo_speech() {
  auto s = audio::testing::read_wav(kResources / "samples/sample-en.wav");
  s.resize(s.size() + 16000, 0.0f);
  return s;
}

class CloudPipeline : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    host_ = std::make_shared<platform::audio::HeadlessHost>();
    platform::audio::HeadlessDevice mic{"Test Mic", false, audio::testing::config(1, 16000)};
    mic.source = platform::audio::buffer_source(demo_speech());
    host_->set_default_input(host_->add_device(mic));
    host_->set_speed(4.0);
    audio::AudioSettings as;
    as.vad_enabled = false;
    as.audio_feedback = false;
    as.vad_backend = audio::VadBackend::builtin;
    audio::AudioContext ctx;
    ctx.host = host_;
    ctx.settings = audio::memory_settings(as);
    ctx.muter = std::make_shared<audio::testing::ScriptedMuter>();
    ctx.resolve_resource = audio::testing::source_resources();
    ctx.lid_closed = [] { return false; };
    ctx.claim_headset = false;
    ctx.live_audio = [](std::span<const float> s) { feed_cloud_audio(s); };
    auto recorder = audio::AudioRecordingManager::create(ctx);
    ASSERT_TRUE(recorder) << recorder.message();
    recorder_ = *recorder;

    set_settings([](settings::AppSettings& s) {
      s.selected_model = "pravik-demo-en";
      s.model_unload_timeout = settings::ModelUnloadTimeout::never;
    });
    models::ModelManagerOptions options;
    options.models_dir = dir_.path() / "models";
    options.resource_dir = kResources;
    options.settings.load = [] { return models::ModelSettings{"pravik-demo-en", true, false}; };
    options.settings.write = [](const models::ModelSettings&) {};
    auto mm = models::ModelManager::create(std::move(options));
    ASSERT_TRUE(mm.ok()) << mm.message();
    models_mgr_ = *mm;
    transcription::TranscriptionHooks hooks;
    hooks.start_watcher = false;
    hooks.load_settings = [this] { return settings_copy(); };
    hooks.turn_wait_limit = 5s;
    tm_ = transcription::TranscriptionManager::create(models_mgr_, hooks);

    CloudEnv e = env();
    e.model_info = [m = models_mgr_](const std::string& id) -> std::optional<ModelFacts> {
      auto info = m->get_model_info(id);
      if (!info) return std::nullopt;
      return ModelFacts{info->id, info->name, info->is_downloaded, info->is_downloading};
    };
    e.transcribe_samples = [tm = tm_](std::vector<float> s) { return tm->transcribe_samples(std::move(s)); };
    e.initiate_model_load = [tm = tm_] { tm->initiate_model_load(); };
    install(e);

    history::HistoryOptions ho;
    ho.data_dir = dir_.path();
    ho.load_settings = [this] { return settings_copy(); };
    ho.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
    auto hm = history::HistoryManager::create(ho);
    ASSERT_TRUE(hm) << hm.message();
    history_ = *hm;
  }
  void TearDown() override {
    app_.reset();
    tm_.reset();
    recorder_.reset();
    CloudTest::TearDown();
  }
  settings::AppSettings settings_copy() {
    std::lock_guard l(m_);
    return settings_;
  }

  void make_app() {
    dictation::DictationServices s;
    s.emit = [this](const commands::PageEvent& e, std::string_view w) {
      std::lock_guard l(m_);
      events_.push_back({e.name(), std::string(w), e.payload()});
    };
    s.load_settings = [this] { return settings_copy(); };
    s.write_clipboard = [this](const std::string& t) -> Status {
      std::lock_guard l(m_);
      clipboard_.push_back(t);
      return {};
    };
    s.history.recordings_dir = [h = history_]() -> Result<fs::path> { return h->recordings_dir(); };
    s.history.save_history_entry = [this](const dictation::HistoryRow& row) -> Status {
      // The WAV is on disk before the row, and before the cloud's answer was waited for.
      wav_seen_before_row_ = fs::exists(history_->recordings_dir() / row.file_name);
      auto saved =
          history_->save_history_entry(row.file_name, row.transcription_text, row.post_process_requested,
                                       row.post_processed_text, row.post_process_prompt);
      if (!saved) return saved.error();
      return {};
    };
    s.on_processing_finished = [this] {
      std::lock_guard l(m_);
      ++finished_;
      cv_.notify_all();
    };
    s.cloud = dictation_cloud_hooks();
    app_ = DictationApp::create(recorder_, tm_, std::move(s));
    app_->notice_stay = 50ms;
  }

  int dictate() {
    EXPECT_TRUE(app_->run_action({ActionRequest::Kind::start, "transcribe", "ctrl+space"}));
    std::this_thread::sleep_for(1200ms);
    app_->run_action({ActionRequest::Kind::stop, "transcribe", "ctrl+space"});
    std::unique_lock l(m_);
    cv_.wait_for(l, 40s, [&] { return finished_ >= 1; });
    return finished_;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (auto& p : payloads("overlay-notice")) out.push_back(p.get<std::string>());
    return out;
  }

  std::shared_ptr<platform::audio::HeadlessHost> host_;
  std::shared_ptr<audio::AudioRecordingManager> recorder_;
  std::shared_ptr<models::ModelManager> models_mgr_;
  std::shared_ptr<transcription::TranscriptionManager> tm_;
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<DictationApp> app_;
  std::vector<std::string> clipboard_;
  std::condition_variable cv_;
  int finished_ = 0;
  bool wav_seen_before_row_ = false;
};

TEST_F(CloudPipeline, ACloudDictationStreamsTheSpeechAndPastesTheServicesWords) {
  auto audio = std::make_shared<std::atomic<size_t>>(0);
  server_->on_http([](const Recorded& r) { return Reply{r.headers.count("upgrade") ? 101 : 200, ""}; });
  server_->on_stream(answering_stream({"Words from the cloud."}, audio));
  use_key("pipeline-key-abcd");
  make_app();
  ASSERT_EQ(dictate(), 1);
  std::lock_guard l(m_);
  ASSERT_EQ(clipboard_.size(), 1u);
  EXPECT_EQ(clipboard_[0], "Words from the cloud.");
  EXPECT_GT(audio->load(), 16000u * 2) << "the recording streamed while the key was held";
  EXPECT_TRUE(wav_seen_before_row_);
  auto page = history_->list_history_page(std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].transcription_text, "Words from the cloud.");
  EXPECT_TRUE(server_->requests_to("/v1/listen?model=nova-3&smart_format").size() >= 1);
}

TEST_F(CloudPipeline, ARefusedKeyLetsThisMachineTakeOverAndThePillSaysWhy) {
  server_->on_http([](const Recorded& r) { return Reply{r.method == "HEAD" ? 200 : 401, "{}"}; });
  use_key("pipeline-key-abcd");
  make_app();
  ASSERT_EQ(dictate(), 1);
  {
    std::lock_guard l(m_);
    ASSERT_EQ(clipboard_.size(), 1u);
    EXPECT_EQ(clipboard_[0], kMacWords);
  }
  auto working = payloads("overlay-working-notice");
  ASSERT_FALSE(working.empty());
  EXPECT_EQ(working.back()["kind"], "keyProblem");
  EXPECT_TRUE(pravik::testing::wait_until([&] { return !notices().empty(); }));
  EXPECT_EQ(notices(), std::vector<std::string>{"deepgramRefused"});
  EXPECT_TRUE(logged("In Deepgram's place"));
  expect_nowhere("pipeline-key-abcd");
}

TEST_F(CloudPipeline, ARetryFromTheHistoryGoesThroughTheCloudAndFallsBackToThisMachine) {
  // A stored dictation to retry.
  make_app();
  ASSERT_EQ(dictate(), 1);
  auto page = history_->list_history_page(std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  const int64_t id = page->entries[0].id;

  server_->on_http([](const Recorded&) {
    return Reply{200,
                 R"({"results":{"channels":[{"alternatives":[{"transcript":"Retried by the cloud."}]}]}})"};
  });
  use_key("retry-key-wxyz");
  ASSERT_TRUE(cloud_retry(*history_, id));
  EXPECT_EQ((*history_->get_history_entry(id))->transcription_text, "Retried by the cloud.");

  server_->on_http([](const Recorded&) { return Reply{401, "{}"}; });
  ASSERT_TRUE(cloud_retry(*history_, id));
  EXPECT_EQ((*history_->get_history_entry(id))->transcription_text, kMacWords);
  EXPECT_TRUE(logged("Try again: Deepgram: wrongKey; the Mac takes over"));
  EXPECT_EQ(published_problem()->name(), "wrongKey");

  EXPECT_EQ(cloud_retry(*history_, 999999).message(), "History entry 999999 not found");
  expect_nowhere("retry-key-wxyz");
}

}  // namespace
}  // namespace pravik::cloud::testing
