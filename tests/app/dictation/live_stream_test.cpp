// The live preview with a model that streams: a streaming Moonshine test model in the models folder
// is loaded, the recording's samples go through LivePreview as the recorder would send them, the pill
// receives committed and tentative text while they arrive, and the finalize answer carries the
// stream's final text (the reference's, for this model and recording).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/dictation/live_preview.h"
#include "app/models/model_manager.h"
#include "app/transcription/transcription_manager.h"
#include "support/temp_dir.h"

namespace pravik::dictation {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFixtures =
    std::filesystem::path(PRAVIK_BINARY_DIR) / "moonshine_streaming_fixtures";
constexpr const char* kModelId = "moonshine-streaming-live-test";

std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> v;
  if (!f) return v;
  f.seekg(0, std::ios::end);
  v.resize(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

TEST(LiveStreamTest, AStreamingModelSendsTextWhileItArrivesAndAnswersWithTheStreamsText) {
  const auto model = kFixtures / "micro-stops.gguf";
  const std::vector<float> speech = read_f32(kFixtures / "speech.f32");
  std::ifstream gold(kFixtures / "micro-stops-speech.json");
  if (!std::filesystem::exists(model) || speech.empty() || !gold) {
    GTEST_SKIP() << "the streaming Moonshine fixtures are not built (they need Python with torch)";
  }
  const nlohmann::json want = nlohmann::json::parse(gold);
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "models");
  std::filesystem::copy_file(model, dir.path() / "models" / (std::string(kModelId) + ".gguf"));

  models::ModelManagerOptions options;
  options.models_dir = dir.path() / "models";
  options.resource_dir = std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources";
  options.settings.load = [] { return models::ModelSettings{kModelId, true, false}; };
  options.settings.write = [](const models::ModelSettings&) {};
  auto mm = models::ModelManager::create(std::move(options));
  ASSERT_TRUE(mm.ok()) << mm.message();
  transcription::TranscriptionHooks hooks;
  hooks.start_watcher = false;
  hooks.load_settings = [] {
    settings::AppSettings s;
    s.selected_model = kModelId;
    s.model_unload_timeout = settings::ModelUnloadTimeout::never;
    return s;
  };
  hooks.turn_wait_limit = 30s;
  auto tm = transcription::TranscriptionManager::create(*mm, hooks);
  std::mutex events_mutex;
  std::vector<nlohmann::json> events;
  auto live = LivePreview::create(tm, hooks.load_settings, [&](const nlohmann::json& ev) {
    std::lock_guard l(events_mutex);
    events.push_back(ev);
  });
  const auto loaded = tm->load_model(kModelId);
  ASSERT_TRUE(loaded.ok()) << loaded.message();

  live->start_stream();
  ASSERT_TRUE(live->sink_active());
  for (size_t off = 0; off < speech.size(); off += 1600)
    live->feed(std::span<const float>(speech.data() + off, std::min<size_t>(1600, speech.size() - off)));
  auto worker = live->take_stream_worker();
  ASSERT_TRUE(worker.has_value());
  auto [tx, rx] = audio::Channel<LiveResult>::make();
  ASSERT_TRUE(worker->send(FinalizeMsg{std::move(tx)}));
  std::optional<LiveResult> answer;
  rx.recv_for(120s, answer);
  ASSERT_TRUE(answer.has_value()) << "the worker answers the finalize";
  ASSERT_TRUE(std::holds_alternative<LiveTranscript>(*answer)) << "a streaming model does not fall back";
  EXPECT_EQ(std::get<LiveTranscript>(*answer).text, want["stream"]["final_text"].get<std::string>());

  // The worker emitted before it answered: every event is in place now.
  std::lock_guard l(events_mutex);
  ASSERT_FALSE(events.empty()) << "the pill heard text while the audio arrived";
  bool any_text = false;
  for (const auto& ev : events) {
    ASSERT_TRUE(ev.contains("committed") && ev.contains("tentative")) << ev.dump();
    any_text = any_text || !ev["committed"].get<std::string>().empty() ||
               !ev["tentative"].get<std::string>().empty();
  }
  EXPECT_TRUE(any_text);
  for (int i = 0; i < 3000 && tm->stream_owner() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tm->stream_owner(), 0u);
}

}  // namespace
}  // namespace pravik::dictation
