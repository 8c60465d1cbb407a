// The live preview with models that stream (test models written by the speech library's fixture
// steps): the recording's samples go through LivePreview as the recorder sends them, the pill hears
// committed and tentative text while they arrive, and the finalize answer carries the stream's own
// final text, the reference's for that model and recording. A whole dictation with such a model
// pastes the stream's text without transcribing the recording again. A stream that can never decode
// its model gives up at its first refused chunk, and the recording is transcribed at the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/audio/manager.h"
#include "app/dictation/dictation.h"
#include "app/dictation/live_preview.h"
#include "base/log.h"
#include "platform/audio/headless_host.h"
#include "support/ci_skip.h"
#include "support/demo_engine.h"
#include "support/reference_files.h"
#include "support/temp_dir.h"

namespace pravik::dictation {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using reference_files::read_f32;
using reference_files::read_line;
using reference_files::read_pcm16_wav;

struct StreamCase {
  std::string name;
  fs::path model;
  std::function<std::vector<float>()> speech;
  std::function<std::string()> final_text;  // empty when the fixtures are not built
};

std::vector<StreamCase> cases() {
  const fs::path bin(PRAVIK_BINARY_DIR);
  const fs::path moonshine = bin / "moonshine_streaming_fixtures";
  const fs::path parakeet = bin / "parakeet_fixtures";
  return {
      {"moonshine", moonshine / "micro-stops.gguf", [=] { return read_f32(moonshine / "speech.f32"); },
       [=]() -> std::string {
         std::ifstream gold(moonshine / "micro-stops-speech.json");
         if (!gold) return {};
         return nlohmann::json::parse(gold)["stream"]["final_text"].get<std::string>();
       }},
      // The reference stream of the cache-aware model covers the first 3 s.
      {"parakeet", parakeet / "parakeet-rnnt-cache.gguf",
       [] {
         auto audio = read_pcm16_wav(fs::path(PRAVIK_SOURCE_DIR) / "tests/fixtures/whisper/speech_en.wav");
         if (audio.size() > 48000) audio.resize(48000);
         return audio;
       },
       [=] { return read_line(parakeet / "cache.r1.text.txt"); }},
  };
}

// The engine over a copy of this model, under this id, in the test's own models folder.
Result<testing::TestEngine> engine_over(const testing::TempDir& dir, const fs::path& model,
                                        const std::string& id, settings::AppSettings overrides = {}) {
  testing::EngineSetup setup;
  setup.model_id = id;
  setup.model_file = model;
  setup.settings = std::move(overrides);
  setup.turn_wait_limit = 30s;
  return testing::make_test_engine(dir.path() / "models", fs::path(PRAVIK_SOURCE_DIR) / "resources",
                                   std::move(setup));
}

class LivePreviewStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(LivePreviewStream, TextArrivesWhileTheSamplesDoAndTheFinalizeAnswersWithTheStreamsText) {
  const StreamCase& c = GetParam();
  const std::vector<float> speech = c.speech();
  const std::string expected = c.final_text();
  if (!fs::exists(c.model) || speech.empty() || expected.empty())
    PRAVIK_SKIP_UNLESS_CI("the " << c.name << " test models are not built (they need Python with torch)");
  const std::string id = c.name + "-live-test";
  testing::TempDir dir;
  auto engine = engine_over(dir, c.model, id);
  ASSERT_TRUE(engine.ok()) << engine.message();
  auto tm = engine->engine;
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  auto live = LivePreview::create(tm, engine->load_settings, [&](const commands::StreamTextEvent& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(commands::event_payload(e));
  });
  const auto loaded = tm->load_model(id);
  ASSERT_TRUE(loaded.ok()) << loaded.message();

  live->start_stream();
  // The worker takes the stream once the engine is free; wait for it rather than for a time.
  for (int i = 0; i < 3000 && !live->sink_active(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(live->sink_active());
  for (size_t pos = 0; pos < speech.size(); pos += 1600)
    live->feed(std::span<const float>(speech.data() + pos, std::min<size_t>(1600, speech.size() - pos)));
  // A preview arrives before the stop: the recording has not ended yet.
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }

  auto worker = live->take_stream_worker();
  ASSERT_TRUE(worker.has_value()) << "the worker gave up on a model that streams";
  auto [tx, rx] = audio::Channel<LiveResult>::make();
  ASSERT_TRUE(worker->send(FinalizeMsg{std::move(tx)}));
  std::optional<LiveResult> answer;
  rx.recv_for(120s, answer);
  ASSERT_TRUE(answer.has_value()) << "the worker answers the finalize";
  ASSERT_TRUE(std::holds_alternative<LiveTranscript>(*answer)) << "the stream fell back to a batch run";
  EXPECT_EQ(std::get<LiveTranscript>(*answer).text, expected);

  // The worker emitted before it answered: every event is in place now.
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(events.empty()) << "no preview while the samples arrived";
    bool any_text = false;
    for (const auto& ev : events) {
      ASSERT_TRUE(ev.contains("committed") && ev.contains("tentative")) << ev.dump();
      any_text = any_text || !ev["committed"].get<std::string>().empty() ||
                 !ev["tentative"].get<std::string>().empty();
    }
    EXPECT_TRUE(any_text);
  }
  for (int i = 0; i < 3000 && tm->stream_owner() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tm->stream_owner(), 0u);
}

// The preview's own warnings: a stream that cannot decode this model, and a feed that failed.
class FeedWarnings {
 public:
  FeedWarnings()
      : id_(log::add_sink([](log::Level level, std::string_view) { return level <= log::Level::warn; },
                          [this](const log::Record& r) {
                            std::lock_guard l(m_);
                            if (r.message.find("cannot stream") != std::string_view::npos) ++cannot_stream_;
                            if (r.message.starts_with("stream feed failed")) ++feed_failed_;
                          })) {}
  ~FeedWarnings() { log::remove_sink(id_); }
  std::pair<int, int> counts() {
    std::lock_guard l(m_);
    return {cannot_stream_, feed_failed_};
  }

 private:
  std::mutex m_;
  int cannot_stream_ = 0, feed_failed_ = 0;
  int id_;
};

// What the program's log said during a dictation: whether the recording went to a batch run (its
// first line) and whether a stream was finalized.
class LogWatch {
 public:
  LogWatch()
      : id_(log::add_sink([](log::Level level, std::string_view) { return level <= log::Level::debug; },
                          [this](const log::Record& r) {
                            std::lock_guard l(m_);
                            if (r.message.starts_with("Audio vector length")) ++batch_runs_;
                            if (r.message.starts_with("Live preview finalized")) ++finalized_;
                          })) {}
  ~LogWatch() { log::remove_sink(id_); }
  std::pair<int, int> take() {
    std::lock_guard l(m_);
    return {std::exchange(batch_runs_, 0), std::exchange(finalized_, 0)};
  }

 private:
  std::mutex m_;
  int batch_runs_ = 0, finalized_ = 0;
  int id_;
};

struct DictationOutcome {
  std::optional<std::string> pasted;
  int batch_runs = 0, finalized = 0;
};

// One whole dictation of these samples with this model: the recorder on a headless microphone, the
// live preview fed as in the program, the pill in its live style.
void dictate_with(const fs::path& model, const std::string& id, const std::vector<float>& speech,
                  DictationOutcome& out) {
  testing::TempDir dir;
  LogWatch watch;

  constexpr double kSpeed = 4.0;
  auto host = std::make_shared<platform::audio::HeadlessHost>();
  platform::audio::StreamConfig cfg;
  cfg.channels = 1;
  cfg.sample_rate = 16000;
  const auto mic = host->add_device(platform::audio::HeadlessDevice{"Test Mic", false, cfg});
  host->set_default_input(mic);
  host->set_speed(kSpeed);
  audio::AudioSettings as;
  as.vad_enabled = false;
  as.audio_feedback = false;
  as.vad_backend = audio::VadBackend::builtin;
  audio::AudioContext ctx;
  ctx.host = host;
  ctx.settings = audio::memory_settings(as);
  ctx.lid_closed = [] { return false; };
  ctx.claim_headset = false;
  std::shared_ptr<DictationApp> app;
  ctx.live_audio = [&app](std::span<const float> s) {
    if (app && app->live()) app->live()->feed(s);
  };
  auto recorder = audio::AudioRecordingManager::create(ctx);
  ASSERT_TRUE(recorder) << recorder.message();

  settings::AppSettings live_pill;
  live_pill.overlay_style = settings::OverlayStyle::live;
  auto engine = engine_over(dir, model, id, live_pill);
  ASSERT_TRUE(engine.ok()) << engine.message();
  auto tm = engine->engine;
  const auto loaded = tm->load_model(id);
  ASSERT_TRUE(loaded.ok()) << loaded.message();

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> pasted;
  int finished = 0;
  DictationServices svc;
  svc.load_settings = engine->load_settings;
  svc.history.recordings_dir = [&dir]() -> Result<fs::path> { return dir.path() / "recordings"; };
  svc.paste = [&](const std::string& text) -> Status {
    std::lock_guard l(m);
    pasted.push_back(text);
    return {};
  };
  svc.on_processing_finished = [&] {
    std::lock_guard l(m);
    ++finished;
    cv.notify_all();
  };
  app = DictationApp::create(*recorder, tm, svc);

  // One dictation of these samples; answers what was pasted (nothing when nothing was).
  auto dictate = [&](const std::vector<float>& samples) -> std::optional<std::string> {
    host->set_source(mic, platform::audio::buffer_source(samples));
    const int before = finished;
    const size_t pastes = pasted.size();
    EXPECT_TRUE(app->run_action({ActionRequest::Kind::start, "transcribe", "test"}));
    // Until the microphone has played every sample (and a little quiet after them).
    std::this_thread::sleep_for(
        std::chrono::duration<double>(double(samples.size()) / 16000.0 / kSpeed + 0.5));
    app->run_action({ActionRequest::Kind::stop, "transcribe", "test"});
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 120s, [&] { return finished > before; })) << "the dictation never ended";
    if (pasted.size() == pastes) return std::nullopt;
    return pasted.back();
  };

  out.pasted = dictate(speech);
  std::tie(out.batch_runs, out.finalized) = watch.take();
  app.reset();
}

TEST_P(LivePreviewStream, ADictationPastesTheStreamsTextWithoutTranscribingTheRecordingAgain) {
  const StreamCase& c = GetParam();
  const std::vector<float> speech = c.speech();
  if (!fs::exists(c.model) || speech.empty())
    PRAVIK_SKIP_UNLESS_CI("the " << c.name << " test models are not built (they need Python with torch)");
  DictationOutcome out;
  ASSERT_NO_FATAL_FAILURE(dictate_with(c.model, c.name + "-dictation-test", speech, out));
  ASSERT_TRUE(out.pasted.has_value()) << "the dictation pasted nothing";
  EXPECT_FALSE(out.pasted->empty());
  EXPECT_EQ(out.finalized, 1) << "the stream was not finalized";
  EXPECT_EQ(out.batch_runs, 0) << "the recording was transcribed again after the stream gave its text";
}

// A model that says it streams but whose head the streaming decoder refuses: the preview gives up
// at its first chunk, and the recording is transcribed once at the stop.
TEST(LivePreviewFeedFailure, ADictationWithAModelThatCannotStreamIsTranscribedAtTheStop) {
  const fs::path model = fs::path(PRAVIK_BINARY_DIR) / "parakeet_fixtures" / "parakeet-tdt-cache.gguf";
  auto speech = read_pcm16_wav(fs::path(PRAVIK_SOURCE_DIR) / "tests/fixtures/whisper/speech_en.wav");
  if (!fs::exists(model) || speech.empty()) {
    PRAVIK_SKIP_UNLESS_CI("the parakeet test models are not built (they need Python with torch)");
  }
  if (speech.size() > 48000) speech.resize(48000);
  FeedWarnings warnings;
  DictationOutcome out;
  ASSERT_NO_FATAL_FAILURE(dictate_with(model, "tdt-dictation-test", speech, out));
  ASSERT_TRUE(out.pasted.has_value()) << "the dictation pasted nothing";
  EXPECT_FALSE(out.pasted->empty());
  EXPECT_EQ(out.batch_runs, 1);
  EXPECT_EQ(out.finalized, 0);
  EXPECT_EQ(warnings.counts(), std::make_pair(1, 0)) << "one warning that the model cannot stream";
}

INSTANTIATE_TEST_SUITE_P(Models, LivePreviewStream, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

// A feed the library refuses. When the stream can never decode the model (a cache-aware model whose
// head the streaming decoder does not handle), the preview says so once, feeds nothing more and
// answers the finalize with Fallback; an empty chunk is refused too, but the stream goes on and
// ends with the reference text.
struct FeedFailureCase {
  std::string name;
  fs::path model;
  size_t empty_chunk_at;  // the index of an empty chunk among the recording's, or none
  bool falls_back;
  int cannot_stream, feed_failed;  // the warnings expected
};

TEST(LivePreviewFeedFailure, AStreamThatCanNeverDecodeEndsAtItsFirstFailureWhileARefusedChunkIsOnlyLost) {
  const fs::path parakeet = fs::path(PRAVIK_BINARY_DIR) / "parakeet_fixtures";
  constexpr size_t kNone = size_t(-1);
  const std::vector<FeedFailureCase> table{
      {"head that cannot stream", parakeet / "parakeet-tdt-cache.gguf", kNone, true, 1, 0},
      {"empty chunk", parakeet / "parakeet-rnnt-cache.gguf", 5, false, 0, 1},
  };
  auto speech = read_pcm16_wav(fs::path(PRAVIK_SOURCE_DIR) / "tests/fixtures/whisper/speech_en.wav");
  if (speech.size() > 48000) speech.resize(48000);
  const std::string reference = read_line(parakeet / "cache.r1.text.txt");
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.model) || reference.empty()) {
      PRAVIK_SKIP_UNLESS_CI("the parakeet test models are not built (they need Python with torch)");
    }
    testing::TempDir dir;
    auto engine = engine_over(dir, c.model, "feed-test");
    ASSERT_TRUE(engine.ok()) << engine.message();
    auto tm = engine->engine;
    auto live = LivePreview::create(tm, engine->load_settings, [](const commands::StreamTextEvent&) {});
    const auto loaded = tm->load_model("feed-test");
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    FeedWarnings warnings;

    // The test holds the worker's sender from the start, so every chunk reaches the worker whether or
    // not it has given up, and the finalize follows the last of them.
    live->start_stream();
    auto worker = live->take_stream_worker();
    ASSERT_TRUE(worker.has_value());
    size_t index = 0;
    for (size_t pos = 0; pos < speech.size(); pos += 1600, ++index) {
      if (index == c.empty_chunk_at) {
        ASSERT_TRUE(worker->send(SamplesMsg{}));
      }
      const auto end = speech.begin() + long(std::min(pos + 1600, speech.size()));
      ASSERT_TRUE(worker->send(SamplesMsg{std::vector<float>(speech.begin() + long(pos), end)}));
    }
    auto [tx, rx] = audio::Channel<LiveResult>::make();
    ASSERT_TRUE(worker->send(FinalizeMsg{std::move(tx)}));
    std::optional<LiveResult> answer;
    rx.recv_for(120s, answer);
    ASSERT_TRUE(answer.has_value()) << "the worker answers the finalize";
    if (c.falls_back) {
      EXPECT_TRUE(std::holds_alternative<LiveFallback>(*answer));
    } else {
      ASSERT_TRUE(std::holds_alternative<LiveTranscript>(*answer)) << "the stream did not go on";
      EXPECT_EQ(std::get<LiveTranscript>(*answer).text, reference);
    }
    // A later feed of the stream that gave up would be refused and warned of.
    EXPECT_EQ(warnings.counts(), std::make_pair(c.cannot_stream, c.feed_failed));
    for (int i = 0; i < 3000 && tm->stream_owner() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tm->stream_owner(), 0u);
    // The engine is back for the batch run that follows a fallback.
    auto text = tm->transcribe_samples(speech);
    EXPECT_TRUE(text.ok()) << text.message();
  }
}

}  // namespace
}  // namespace pravik::dictation
