// The transcription manager on a real (tiny, random-weight) Whisper model: loading and its events,
// engine turns, stale engines, the idle watcher's rule and the immediate unload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/transcription/transcription_manager.h"
#include "support/ci_skip.h"

namespace fs = std::filesystem;

namespace pravik::transcription {
namespace {

const fs::path kMicroModel = fs::path(PRAVIK_BINARY_DIR) / "transcription_fixtures" / "micro.gguf";

struct Recorded {
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> events;
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event_type"]);
    return out;
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kMicroModel))
      PRAVIK_SKIP_UNLESS_CI("the test model was not made (no Python with torch here)");
    dir_ = fs::temp_directory_path() / ("pravik-tm-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "models");
    fs::copy_file(kMicroModel, dir_ / "models" / "micro.gguf");
    fs::copy_file(fs::path(PRAVIK_SOURCE_DIR) / "resources" / "models" / "pravik-demo-en.gguf",
                  dir_ / "models" / "demo.gguf");
    settings_.selected_model = "micro";
    settings_.model_unload_timeout = settings::ModelUnloadTimeout::never;

    models::ModelManagerOptions options;
    options.models_dir = dir_ / "models";
    options.settings.load = [this] { return models::ModelSettings{settings_.selected_model, true, false}; };
    options.settings.write = [](const models::ModelSettings&) {};
    auto mm = models::ModelManager::create(std::move(options));
    ASSERT_TRUE(mm.ok()) << mm.message();
    models_ = *mm;

    TranscriptionHooks hooks;
    hooks.start_watcher = false;
    hooks.load_settings = [this] {
      std::lock_guard lock(settings_mutex_);
      return settings_;
    };
    hooks.events = [this](const commands::PageEvent& event, std::string_view) {
      std::lock_guard lock(events_.mutex);
      events_.events.push_back(event.ordered());
    };
    hooks.is_recording = [this] { return recording_.load(); };
    hooks.turn_wait_limit = std::chrono::milliseconds(3000);
    // Shared: a run after a load may outlive a test that did not wait for it.
    hooks.before_rehearsal = [gate = gate_] {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return !gate->paused; });
    };
    tm_ = TranscriptionManager::create(models_, hooks);
  }
  void TearDown() override {
    tm_.reset();
    models_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void pause_rehearsal(bool paused) {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->paused = paused;
    }
    gate_->cv.notify_all();
  }
  // The run after a load ends on its own, in well under the bound.
  bool rehearsal_ended() {
    for (int i = 0; i < 30000 && tm_->rehearsing(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !tm_->rehearsing();
  }
  void set_timeout(settings::ModelUnloadTimeout t) {
    std::lock_guard lock(settings_mutex_);
    settings_.model_unload_timeout = t;
  }
  static std::vector<float> speechish(double seconds) {
    std::vector<float> s(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = 0.2f * float(std::sin(double(i) * 0.05) * std::sin(double(i) * 0.0007));
    return s;
  }

  fs::path dir_;
  std::mutex settings_mutex_;
  settings::AppSettings settings_;
  std::shared_ptr<models::ModelManager> models_;
  std::shared_ptr<TranscriptionManager> tm_;
  Recorded events_;
  std::atomic<bool> recording_{false};
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool paused = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(ManagerTest, LoadsTranscribesAndReportsItsState) {
  ASSERT_TRUE(tm_->load_model("micro").ok());
  EXPECT_EQ(events_.types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  EXPECT_EQ(tm_->get_model_load_status().dump(), R"({"is_loaded":true,"current_model":"micro"})");
  EXPECT_EQ(tm_->bound_backend_name(), "CPU");

  auto text = tm_->transcribe_samples(speechish(1.0));
  ASSERT_TRUE(text.ok()) << text.message();
  auto again = tm_->transcribe_samples(speechish(1.0));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*text, *again) << "the same samples give the same text";
  EXPECT_TRUE(tm_->is_model_loaded()) << "the engine goes back to its slot after a run";
  EXPECT_TRUE(tm_->is_idle());

  tm_->unload_model();
  tm_->unload_model();  // says "unloaded" also when nothing is loaded
  EXPECT_EQ(events_.types().back(), "unloaded");
  EXPECT_EQ(events_.types().size(), 4u);
  EXPECT_EQ(tm_->get_model_load_status().dump(), R"({"is_loaded":false,"current_model":null})");
}

TEST_F(ManagerTest, CustomWordsGoToAWhisperModelAsItsPrompt) {
  ASSERT_TRUE(tm_->load_model("micro").ok());
  {
    std::lock_guard lock(settings_mutex_);
    settings_.custom_words = {"Pravik", "Vakro"};
  }
  auto plain = tm_->transcribe_samples(speechish(1.0));
  ASSERT_TRUE(plain.ok()) << plain.message();
  {
    std::lock_guard lock(settings_mutex_);
    settings_.custom_words = {std::string("bad\0word", 9)};
  }
  auto refused = tm_->transcribe_samples(speechish(0.5));
  EXPECT_EQ(
      refused.message(),
      "The speech library's transcription failed: string contains an interior NUL byte: nul byte found in "
      "provided "
      "data at position: 3");
  EXPECT_TRUE(tm_->is_model_loaded()) << "after a failed run the engine is back in its slot";
}

// The shipped sample's samples (16-bit mono PCM), read chunk by chunk.
std::vector<float> shipped_sample() {
  std::ifstream f(fs::path(PRAVIK_SOURCE_DIR) / "resources" / "samples" / "sample-en.wav", std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto le32 = [&](std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
  };
  for (std::size_t pos = 12; pos + 8 <= b.size(); pos += 8 + le32(pos + 4) + (le32(pos + 4) & 1)) {
    if (std::string(b.begin() + long(pos), b.begin() + long(pos) + 4) != "data") continue;
    std::vector<float> out(std::min<std::size_t>(le32(pos + 4), b.size() - pos - 8) / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = float(std::int16_t(b[pos + 8 + 2 * i] | b[pos + 9 + 2 * i] << 8)) / 32768.0f;
    return out;
  }
  return {};
}

// A word list the demo model has never heard made its decoder end at once: every dictation gave
// no text. The prompt is dropped for that model and word list, and the words come back.
TEST_F(ManagerTest, AWordListThatSilencesTheModelIsDroppedForIt) {
  const std::vector<float> sample = shipped_sample();
  ASSERT_GT(sample.size(), 16000u);
  {
    std::lock_guard lock(settings_mutex_);
    settings_.selected_model = "demo";
  }
  ASSERT_TRUE(tm_->load_model("demo").ok());
  auto plain = tm_->transcribe_samples(sample);
  ASSERT_TRUE(plain.ok()) << plain.message();
  ASSERT_NE(plain->find("country"), std::string::npos) << *plain;
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"Pravik"}, std::vector<std::string>{"Pravik", "Vakro", "Brindlewave"}}) {
    {
      std::lock_guard lock(settings_mutex_);
      settings_.custom_words = words;
    }
    for (int round = 0; round < 2; ++round) {  // the second run goes without the prompt at once
      auto text = tm_->transcribe_samples(sample);
      ASSERT_TRUE(text.ok()) << text.message();
      EXPECT_NE(text->find("country"), std::string::npos)
          << words.size() << " words, round " << round << ": '" << *text << "'";
    }
  }
}

TEST_F(ManagerTest, FailedSelectionsKeepTheWorkingModel) {
  ASSERT_TRUE(tm_->load_model("micro").ok());
  auto unknown = tm_->load_model("no-such-model");
  EXPECT_EQ(unknown.message(), "Model not found: no-such-model");
  {
    std::lock_guard lock(events_.mutex);
    const auto& failed = events_.events.back();
    EXPECT_EQ(failed["event_type"], "loading_failed");
    EXPECT_TRUE(failed["model_name"].is_null());
    EXPECT_EQ(failed["error"], "Model not found: no-such-model");
  }
  EXPECT_EQ(tm_->loaded_model_id(), "micro");

  // A file that is not a model: the load gets past the registry and fails in the library, and
  // then nothing is loaded.
  { std::ofstream(dir_ / "models" / "broken.gguf") << "GGUF but not really a model"; }
  models_->rescan();
  auto broken = tm_->load_model("broken");
  ASSERT_FALSE(broken.ok());
  // It names no family it does not have.
  EXPECT_EQ(broken.message().rfind("Failed to load speech model broken: model load failed: load ", 0), 0u)
      << broken.message();
  EXPECT_FALSE(tm_->is_model_loaded());
  EXPECT_FALSE(tm_->loaded_model_id().has_value());
}

TEST_F(ManagerTest, TranscriptionNeedsALoadedModelExceptForEmptyAudio) {
  auto empty = tm_->transcribe_samples({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto none = tm_->transcribe_samples(speechish(0.5));
  EXPECT_EQ(none.message(), "Model is not loaded for transcription.");
  auto device = tm_->load_model("micro", 99);
  EXPECT_EQ(device.message(), "No compute device with index 99 (see --list-devices)");
  EXPECT_FALSE(tm_->is_model_loaded());
}

TEST_F(ManagerTest, ImmediateUnloadAfterEachTranscription) {
  set_timeout(settings::ModelUnloadTimeout::immediately);
  ASSERT_TRUE(tm_->load_model("micro").ok());
  ASSERT_TRUE(tm_->transcribe_samples(speechish(0.5)).ok());
  EXPECT_FALSE(tm_->is_model_loaded());
  EXPECT_EQ(events_.types().back(), "unloaded");
}

TEST_F(ManagerTest, AnEngineHandedBackAfterAnUnloadIsDropped) {
  ASSERT_TRUE(tm_->load_model("micro").ok());
  auto running = std::async(std::launch::async, [this] { return tm_->transcribe_samples(speechish(8.0)); });
  // Wait until the run holds the engine outside its slot, then unload under it.
  for (int i = 0; i < 2000 && tm_->is_idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(tm_->is_idle());
  EXPECT_TRUE(tm_->is_model_loaded()) << "an engine lent to a transcription counts as loaded";
  tm_->unload_model();
  auto text = running.get();
  EXPECT_TRUE(text.ok()) << text.message();
  EXPECT_FALSE(tm_->is_model_loaded()) << "the stale engine must not go back into the slot";
}

TEST_F(ManagerTest, ASecondTranscriptionWaitsForItsTurn) {
  ASSERT_TRUE(tm_->load_model("micro").ok());
  auto first = std::async(std::launch::async, [this] { return tm_->transcribe_samples(speechish(4.0)); });
  for (int i = 0; i < 2000 && tm_->is_idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = tm_->transcribe_samples(speechish(1.0));
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.ok()) << second.message();
  EXPECT_TRUE(tm_->is_model_loaded());
}

TEST_F(ManagerTest, IdleWatcherRule) {
  set_timeout(settings::ModelUnloadTimeout::min2);
  ASSERT_TRUE(tm_->load_model("micro").ok());
  const std::uint64_t t0 = 1'000'000'000;
  tm_->set_last_activity_ms(t0);
  tm_->idle_check(t0 + 120'000);
  EXPECT_TRUE(tm_->is_model_loaded()) << "exactly the limit is not idle enough";
  recording_ = true;
  tm_->idle_check(t0 + 500'000);
  EXPECT_TRUE(tm_->is_model_loaded()) << "a running recording is activity";
  EXPECT_EQ(tm_->last_activity_ms(), t0 + 500'000);
  recording_ = false;
  tm_->idle_check(t0 + 500'000 + 120'001);
  EXPECT_FALSE(tm_->is_model_loaded());

  for (auto t : {settings::ModelUnloadTimeout::never, settings::ModelUnloadTimeout::immediately}) {
    set_timeout(t);
    ASSERT_TRUE(tm_->load_model("micro").ok());
    tm_->set_last_activity_ms(t0);
    tm_->idle_check(t0 + 100'000'000);
    EXPECT_TRUE(tm_->is_model_loaded());
  }
}

TEST_F(ManagerTest, BackgroundLoadStartsOnceAndTranscriptionWaitsForIt) {
  tm_->initiate_model_load();
  tm_->initiate_model_load();  // a second request while the first runs does nothing
  auto text = tm_->transcribe_samples(speechish(0.5));
  EXPECT_TRUE(text.ok()) << text.message();
  auto starts = [this] {
    auto types = events_.types();
    return std::count(types.begin(), types.end(), "loading_started");
  };
  EXPECT_EQ(starts(), 1);
  tm_->initiate_model_load();  // loaded already: nothing to do
  for (int i = 0; i < 100 && tm_->is_loading(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(starts(), 1);
}

// The first dictation after a load finds the sizes of its compute memory known, as every later one
// does: the run after the load asked for them, and gave everything back when it was done.
TEST_F(ManagerTest, TheFirstDictationAfterALoadFindsItsMemoryReady) {
  ASSERT_TRUE(tm_->load_model("micro").ok());
  ASSERT_TRUE(rehearsal_ended());
  EXPECT_FALSE(tm_->run_memory_held()) << "nothing is held while idle";
  transcription::hold_run_memory("micro");
  const std::size_t first = transcription::prepare_run_memory();
  transcription::release_run_memory();
  EXPECT_GT(first, 0u) << "the first dictation after the load has nothing ready";

  // As much as a dictation leaves ready for the next one, not more.
  tm_->prepare_run_memory("micro");
  ASSERT_TRUE(tm_->transcribe_samples(speechish(10.0)).ok());
  tm_->release_run_memory();
  transcription::hold_run_memory("micro");
  const std::size_t later = transcription::prepare_run_memory();
  transcription::release_run_memory();
  EXPECT_LE(first, later + later / 4);
  EXPECT_GE(first, later / 2);

  // A model loaded while the user records is not run beside the recording.
  tm_->unload_model();
  recording_ = true;
  ASSERT_TRUE(tm_->load_model("micro").ok());
  EXPECT_FALSE(tm_->rehearsing());
}

// A recording that starts while the run after the load goes on gets its memory held once that run
// is done, or nothing held when it ended first; its own run never waits for a hold.
TEST_F(ManagerTest, ARecordingDuringTheRunAfterTheLoadHoldsItsMemoryAfterIt) {
  struct Case {
    const char* name;
    bool ends_first;  // the recording is cancelled before the run after the load ends
  };
  for (const Case c : {Case{"kept recording", false}, Case{"cancelled recording", true}}) {
    SCOPED_TRACE(c.name);
    pause_rehearsal(true);
    ASSERT_TRUE(tm_->load_model("micro").ok());
    ASSERT_TRUE(tm_->rehearsing());
    tm_->prepare_run_memory("micro");
    EXPECT_TRUE(tm_->run_memory_held());
    if (c.ends_first) {
      tm_->release_run_memory();
      EXPECT_FALSE(tm_->run_memory_held());
    } else {
      // The engine's own session is free: the dictation does not wait for the run after the load.
      EXPECT_TRUE(tm_->transcribe_samples(speechish(1.0)).ok());
    }
    pause_rehearsal(false);
    ASSERT_TRUE(rehearsal_ended());
    EXPECT_EQ(tm_->run_memory_held(), !c.ends_first);
    tm_->release_run_memory();
    EXPECT_FALSE(tm_->run_memory_held());
    // Whoever held it, a new recording holds it again.
    tm_->prepare_run_memory("micro");
    EXPECT_TRUE(tm_->run_memory_held());
    tm_->release_run_memory();
    tm_->unload_model();
  }
}

}  // namespace
}  // namespace pravik::transcription
