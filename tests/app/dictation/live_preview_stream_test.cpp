// The live preview with a model that streams (a cache-aware parakeet test model from the speech
// library's fixtures): the words heard so far reach the pill while the samples arrive, and the
// finalized stream's text is the dictation's transcript.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/live_preview.h"
#include "app/models/model_manager.h"
#include "app/transcription/transcription_manager.h"
#include "support/temp_dir.h"

namespace pravik::dictation {
namespace {

using namespace std::chrono_literals;

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(PRAVIK_BINARY_DIR) / "parakeet_fixtures" / name;
}

std::vector<float> read_wav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + i, 2);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

TEST(LivePreviewStream, AStreamingModelPreviewsAndFinalizesTheTranscript) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "models");
  std::filesystem::copy_file(fixture("parakeet-rnnt-cache.gguf"),
                             dir.path() / "models" / "parakeet-stream.gguf");
  std::string expected;
  std::getline(std::ifstream(fixture("cache.r1.text.txt")), expected);
  ASSERT_FALSE(expected.empty());

  models::ModelManagerOptions options;
  options.models_dir = dir.path() / "models";
  options.resource_dir = std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources";
  options.settings.load = [] { return models::ModelSettings{"parakeet-stream", true, false}; };
  options.settings.write = [](const models::ModelSettings&) {};
  auto mm = models::ModelManager::create(std::move(options));
  ASSERT_TRUE(mm.ok()) << mm.message();
  transcription::TranscriptionHooks hooks;
  hooks.start_watcher = false;
  hooks.load_settings = [] {
    settings::AppSettings s;
    s.selected_model = "parakeet-stream";
    s.model_unload_timeout = settings::ModelUnloadTimeout::never;
    return s;
  };
  hooks.turn_wait_limit = 30s;
  auto tm = transcription::TranscriptionManager::create(*mm, hooks);
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  auto live = LivePreview::create(tm, hooks.load_settings, [&](const nlohmann::json& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  });
  const auto auth = tm->load_model("parakeet-stream");
  ASSERT_TRUE(auth.ok()) << auth.message();

  live->start_stream();
  // The worker takes the stream once the engine is free; wait for it rather than for a time.
  for (int i = 0; i < 3000 && !live->sink_active(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(live->sink_active());
  std::vector<float> audio =
      read_wav(std::filesystem::path(PRAVIK_SOURCE_DIR) / "tests/fixtures/whisper/speech_en.wav");
  // The reference stream: the first 3 s in pieces of 1600 samples (the worker feeds each as it comes).
  ASSERT_GE(audio.size(), 48000u);
  audio.resize(48000);
  for (size_t pos = 0; pos < audio.size(); pos += 1600) {
    const size_t n = std::min<size_t>(1600, audio.size() - pos);
    live->feed(std::span<const float>(audio.data() + pos, n));
  }
  // A preview arrives before the stop: the recording has not ended yet.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(events.empty()) << "no preview while the samples arrived";
  }

  auto worker = live->take_stream_worker();
  ASSERT_TRUE(worker.has_value()) << "the worker gave up on a model that streams";
  auto [tx, rx] = audio::Channel<LiveResult>::make();
  ASSERT_TRUE(worker->send(FinalizeMsg{std::move(tx)}));
  std::optional<LiveResult> answer;
  rx.recv_for(60s, answer);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(std::holds_alternative<LiveTranscript>(*answer)) << "the stream fell back to a batch run";
  EXPECT_EQ(std::get<LiveTranscript>(*answer).text, expected);
  for (int i = 0; i < 3000 && tm->stream_owner() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tm->stream_owner(), 0u);
}

}  // namespace
}  // namespace pravik::dictation
