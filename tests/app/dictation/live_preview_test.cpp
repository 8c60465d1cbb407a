// The live preview with a model that cannot stream: the worker answers Fallback, gives the engine
// back before it answers, and lets the next dictation start a worker of its own.
#include "app/dictation/live_preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "support/demo_engine.h"
#include "support/temp_dir.h"

namespace pravik::dictation {
namespace {

using namespace std::chrono_literals;

class LivePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EngineSetup setup;
    setup.turn_wait_limit = 3s;
    auto engine = testing::make_test_engine(dir_.path() / "models",
                                            std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources", setup);
    ASSERT_TRUE(engine.ok()) << engine.message();
    tm_ = engine->engine;
    live_ = LivePreview::create(tm_, engine->load_settings, [](const commands::StreamTextEvent&) {});
  }

  std::optional<LiveResult> finalize() {
    auto worker = live_->take_stream_worker();
    if (!worker) return std::nullopt;
    auto [tx, rx] = audio::Channel<LiveResult>::make();
    EXPECT_TRUE(worker->send(FinalizeMsg{std::move(tx)}));
    std::optional<LiveResult> answer;
    rx.recv_for(10s, answer);
    return answer;
  }

  testing::TempDir dir_;
  std::shared_ptr<transcription::TranscriptionManager> tm_;
  std::shared_ptr<LivePreview> live_;
};

// The worker may settle before the test takes it (it then clears its own slot and the dictation
// goes straight to batch), so both outcomes are accepted; what must hold is that the engine and the
// claim come back and that every start gets a worker of its own.
TEST_F(LivePreviewTest, AModelThatCannotStreamAnswersFallbackAndGivesTheEngineBack) {
  std::atomic<int> workers{0};
  const int sink = log::add_sink(nullptr, [&](const log::Record& r) {
    // The live worker's own line; the engine's load logs its capabilities in the same words.
    const std::string_view m(r.message);
    if (m.find("Live preview: model") != std::string_view::npos &&
        m.find("supports_streaming=false") != std::string_view::npos)
      ++workers;
  });
  ASSERT_TRUE(tm_->load_model("pravik-demo-en").ok());
  live_->start_stream();
  std::vector<float> chunk(1600, 0.0f);
  live_->feed(chunk);
  if (auto answer = finalize()) {
    EXPECT_TRUE(std::holds_alternative<LiveFallback>(*answer));
  }
  EXPECT_FALSE(live_->sink_active());
  for (int i = 0; i < 500 && tm_->stream_owner() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tm_->stream_owner(), 0u);
  auto text = tm_->transcribe_samples(std::vector<float>(16000, 0.0f));
  EXPECT_TRUE(text.ok()) << "the engine is back in its slot: " << text.message();
  live_->start_stream();
  for (int i = 0; i < 500 && workers.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(workers.load(), 2) << "the next dictation gets a worker of its own";
  live_->stop_stream_worker();
  for (int i = 0; i < 500 && tm_->stream_owner() != 0; ++i) std::this_thread::sleep_for(10ms);
  log::remove_sink(sink);
}

TEST_F(LivePreviewTest, WithoutALoadedModelTheWorkerFallsBack) {
  live_->start_stream();
  auto answer = finalize();
  if (answer) {
    EXPECT_TRUE(std::holds_alternative<LiveFallback>(*answer));
  }
  for (int i = 0; i < 100 && tm_->stream_owner() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tm_->stream_owner(), 0u);
}

}  // namespace
}  // namespace pravik::dictation
