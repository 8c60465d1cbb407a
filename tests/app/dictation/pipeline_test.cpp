// Whole dictations through the real recording manager (a headless microphone playing the demo
// model's sample), the real speech engine with the demo model and real files: the text reaches the
// paste step (or the clipboard), the WAV and the history and stats rows are written, and every way
// a dictation can end tells the coordinator exactly once that processing finished.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/audio/audio_test_support.h"
#include "app/audio/manager.h"
#include "app/audio/wav_writer.h"
#include "app/dictation/dictation.h"
#include "app/history/history_manager.h"
#include "app/models/model_manager.h"
#include "app/stats/stats.h"
#include "app/transcription/transcription_manager.h"
#include "support/temp_dir.h"

namespace pravik::dictation {
namespace {

namespace fs = std::filesystem;
using pravik::testing::TempDir;
using namespace std::chrono_literals;

const fs::path kResources = fs::path(PRAVIK_SOURCE_DIR) / "resources";

// A stand-in for the main loop: jobs run in order on one thread.
class MainQueue {
 public:
  MainQueue() : thread_([this] { loop(); }) {}
  ~MainQueue() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool post(std::function<void()> job) {
    std::lock_guard l(m_);
    if (refuse) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }
  std::atomic<bool> refuse{false};

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::string> pasted;
  std::vector<std::string> clipboard;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> overlay;

  bool has_event(const std::string& name) {
    std::lock_guard l(m);
    for (auto& e : events)
      if (e.first == name) return true;
    return false;
  }
  std::vector<std::string> notices() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.first == "overlay-notice") out.push_back(e.second.get<std::string>());
    return out;
  }
};

std::vector<float> demo_speech() {
  auto s = audio::testing::read_wav(kResources / "samples/sample-en.wav");
  // A second of quiet after the words, so the recording holds all of them.
  s.resize(s.size() + 16000, 0.0f);
  return s;
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<platform::audio::HeadlessHost>();
    platform::audio::HeadlessDevice mic{"Test Mic", false, audio::testing::config(1, 16000)};
    mic.source = platform::audio::buffer_source(mic_audio());
    mic_ = host_->add_device(mic);
    host_->set_default_input(mic_);
    host_->set_speed(4.0);

    audio::AudioSettings as;
    as.vad_enabled = false;
    as.audio_feedback = false;
    as.vad_backend = audio::VadBackend::builtin;
    audio::AudioContext ctx;
    ctx.host = host_;
    ctx.settings = audio::memory_settings(as);
    ctx.events = [this](const commands::PageEvent& e, std::string_view) { note(e.name(), e.payload()); };
    ctx.muter = std::make_shared<audio::testing::ScriptedMuter>();
    ctx.resolve_resource = audio::testing::source_resources();
    ctx.lid_closed = [] { return false; };
    ctx.claim_headset = false;
    ctx.live_audio = [this](std::span<const float> s) {
      if (app_ && app_->live()) app_->live()->feed(s);
    };
    auto recorder = audio::AudioRecordingManager::create(ctx);
    ASSERT_TRUE(recorder) << recorder.message();
    recorder_ = *recorder;

    settings_.selected_model = "pravik-demo-en";
    settings_.model_unload_timeout = settings::ModelUnloadTimeout::never;
    settings_.overlay_style = settings::OverlayStyle::live;
    models::ModelManagerOptions options;
    options.models_dir = dir_.path() / "models";
    options.resource_dir = kResources;
    options.settings.load = [this] { return models::ModelSettings{settings().selected_model, true, false}; };
    options.settings.write = [](const models::ModelSettings&) {};
    auto mm = models::ModelManager::create(std::move(options));
    ASSERT_TRUE(mm.ok()) << mm.message();
    models_ = *mm;
    transcription::TranscriptionHooks hooks;
    hooks.start_watcher = false;
    hooks.load_settings = [this] { return settings(); };
    hooks.turn_wait_limit = 5s;
    tm_ = transcription::TranscriptionManager::create(models_, hooks);
  }

  // What the microphone hears: the demo model's sample, unless a test says otherwise.
  virtual std::vector<float> mic_audio() { return demo_speech(); }

  void TearDown() override {
    app_.reset();
    tm_.reset();
    recorder_.reset();
  }

  settings::AppSettings settings() {
    std::lock_guard l(settings_mutex_);
    return settings_;
  }
  void note(std::string event, nlohmann::json payload) {
    std::lock_guard l(seen_.m);
    seen_.events.emplace_back(std::move(event), std::move(payload));
  }

  DictationServices services() {
    DictationServices s;
    s.emit = [this](const commands::PageEvent& e, std::string_view) { note(e.name(), e.payload()); };
    s.post_to_main = [this](std::function<void()> job) { return main_.post(std::move(job)); };
    s.load_settings = [this] { return settings(); };
    s.write_clipboard = [this](const std::string& t) -> Status {
      std::lock_guard l(seen_.m);
      seen_.clipboard.push_back(t);
      return {};
    };
    s.stats_dir = [this]() -> Result<fs::path> { return dir_.path(); };
    history::HistoryOptions ho;
    ho.data_dir = dir_.path();
    ho.load_settings = [this] { return settings(); };
    ho.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
    auto hm = history::HistoryManager::create(ho);
    EXPECT_TRUE(hm) << hm.message();
    history_ = hm ? *hm : nullptr;
    s.history.recordings_dir = [h = history_]() -> Result<fs::path> { return h->recordings_dir(); };
    s.history.save_history_entry = [h = history_](const HistoryRow& row) -> Status {
      auto saved = h->save_history_entry(row.file_name, row.transcription_text, row.post_process_requested,
                                         row.post_processed_text, row.post_process_prompt);
      if (!saved) return saved.error();
      return {};
    };
    s.overlay.show_recording_overlay = [this](std::string_view st) {
      std::lock_guard l(seen_.m);
      seen_.overlay.push_back(std::string(st));
    };
    s.overlay.hide_recording_overlay = [this] {
      std::lock_guard l(seen_.m);
      seen_.overlay.push_back("hidden");
    };
    s.on_processing_finished = [this] {
      std::lock_guard l(seen_.m);
      ++seen_.finished;
      seen_.cv.notify_all();
    };
    return s;
  }

  void make_app(DictationServices s) {
    app_ = DictationApp::create(recorder_, tm_, std::move(s));
    app_->notice_stay = 50ms;
  }
  void make_app() { make_app(services()); }

  // Presses, lets the microphone run for `record` and releases; answers the count of "processing
  // finished" once it stayed the same for a moment.
  int dictate(std::chrono::milliseconds record = 1200ms, const std::string& binding = "transcribe") {
    EXPECT_TRUE(app_->run_action({ActionRequest::Kind::start, binding, "ctrl+space"}));
    std::this_thread::sleep_for(record);
    app_->run_action({ActionRequest::Kind::stop, binding, "ctrl+space"});
    return wait_finished();
  }
  int wait_finished(int at_least = 1) {
    std::unique_lock l(seen_.m);
    seen_.cv.wait_for(l, 30s, [&] { return seen_.finished >= at_least; });
    l.unlock();
    std::this_thread::sleep_for(300ms);  // a second notification would come now
    l.lock();
    return seen_.finished;
  }

  std::vector<std::vector<std::string>> history_rows() {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir_.path() / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT file_name, transcription_text, COALESCE(post_processed_text, '<none>'), "
                       "post_process_requested FROM transcription_history ORDER BY id",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < 4; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  TempDir dir_;
  MainQueue main_;
  Seen seen_;
  std::mutex settings_mutex_;
  settings::AppSettings settings_;
  std::shared_ptr<platform::audio::HeadlessHost> host_;
  platform::audio::DeviceId mic_ = 0;
  std::shared_ptr<audio::AudioRecordingManager> recorder_;
  std::shared_ptr<models::ModelManager> models_;
  std::shared_ptr<transcription::TranscriptionManager> tm_;
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<DictationApp> app_;
};

TEST_F(Pipeline, ADictationPutsItsWordsOnTheClipboardAndKeepsItsAudioAndRows) {
  make_app();
  ASSERT_EQ(dictate(), 1);
  EXPECT_TRUE(seen_.notices().empty()) << "a dictation that was kept has nothing to say";
  std::lock_guard l(seen_.m);
  ASSERT_EQ(seen_.clipboard.size(), 1u) << "without a paste step the text goes to the clipboard";
  EXPECT_EQ(seen_.clipboard[0], "best country every cut take town");
  EXPECT_EQ(seen_.overlay.front(), "recording");
  EXPECT_EQ(seen_.overlay.back(), "hidden");

  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "best country every cut take town");
  EXPECT_EQ(rows[0][2], "<none>");
  EXPECT_EQ(rows[0][3], "0");
  const fs::path wav = dir_.path() / "recordings" / rows[0][0];
  EXPECT_TRUE(rows[0][0].starts_with("vakro-")) << rows[0][0];
  EXPECT_TRUE(fs::file_size(wav) > 44 + 2 * 16000) << "at least a second of 16 kHz 16-bit audio";
  EXPECT_EQ(fs::status(wav).permissions() & fs::perms::group_all, fs::perms::none) << "the audio is private";

  auto summary = stats::get_dictation_stats(dir_.path(), 1'700'000'000);
  ASSERT_TRUE(summary) << summary.message();
  EXPECT_EQ(summary->total_dictations, 1u);
  EXPECT_EQ(summary->total_words, 6u);
}

TEST_F(Pipeline, ThePasteStepGetsTheTextAndItsFailureIsReportedOnce) {
  auto s = services();
  s.paste = [this](const std::string& t) -> Status {
    std::lock_guard l(seen_.m);
    seen_.pasted.push_back(t);
    return make_error("the front application refused the text");
  };
  make_app(std::move(s));
  EXPECT_EQ(dictate(), 1);
  EXPECT_TRUE(seen_.has_event("paste-error"));
  EXPECT_EQ(seen_.notices(), std::vector<std::string>{"pasteFailed"});
  std::lock_guard l(seen_.m);
  EXPECT_EQ(seen_.pasted.size(), 1u);
  EXPECT_TRUE(seen_.clipboard.empty());
}

// A paste that left the text on the clipboard is told as that, with the keys that paste it.
TEST_F(Pipeline, APasteThatLeftTheTextOnTheClipboardSaysHowToPasteIt) {
  auto s = services();
  s.paste = [](const std::string&) -> Status { return make_error("keys held; on the clipboard"); };
  s.paste_left_on_clipboard = [](const Status&) { return std::optional<std::string>("Ctrl+V"); };
  make_app(std::move(s));
  EXPECT_EQ(dictate(), 1);
  EXPECT_TRUE(seen_.has_event("paste-error"));
  EXPECT_EQ(seen_.notices(), std::vector<std::string>{"pasteOnClipboard"});
}

// A paste that went out but is not known to have arrived is no failure: the pill says the text is on
// the clipboard too.
TEST_F(Pipeline, APasteNotKnownToHaveArrivedSaysTheTextIsOnTheClipboardToo) {
  auto s = services();
  s.paste = [](const std::string&) -> Status { return {}; };
  s.paste_unconfirmed = [] { return true; };
  make_app(std::move(s));
  EXPECT_EQ(dictate(), 1);
  EXPECT_EQ(seen_.notices(), std::vector<std::string>{"pastedOnClipboardToo"});
  EXPECT_FALSE(seen_.has_event("paste-error"));
}

TEST_F(Pipeline, AMainLoopThatRefusesThePasteStillEndsTheDictationOnce) {
  make_app();
  main_.refuse = true;
  EXPECT_EQ(dictate(), 1);
  EXPECT_EQ(history_rows().size(), 1u) << "the words were not pasted, but they are kept";
  std::lock_guard l(seen_.m);
  EXPECT_TRUE(seen_.clipboard.empty());
  EXPECT_EQ(seen_.overlay.back(), "hidden");
}

TEST_F(Pipeline, ACancelledRecordingEndsOnceWithoutAnyFileOrText) {
  make_app();
  ASSERT_TRUE(app_->run_action({ActionRequest::Kind::start, "transcribe", "ctrl+space"}));
  std::this_thread::sleep_for(400ms);
  app_->cancel_current_operation();
  app_->run_action({ActionRequest::Kind::stop, "transcribe", "ctrl+space"});
  EXPECT_EQ(wait_finished(), 1);
  std::lock_guard l(seen_.m);
  EXPECT_TRUE(seen_.clipboard.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "recordings") && !fs::is_empty(dir_.path() / "recordings"));
}

// The engine's memory for the run is held from the recording's start (prepared while the user
// speaks) and given back once the run is done, or when the recording is cancelled: never while idle.
TEST_F(Pipeline, TheRunsMemoryIsHeldOnlyFromTheRecordingsStartToItsRunOrItsCancel) {
  make_app();
  EXPECT_FALSE(tm_->run_memory_held());
  ASSERT_TRUE(app_->run_action({ActionRequest::Kind::start, "transcribe", "ctrl+space"}));
  EXPECT_TRUE(tm_->run_memory_held());
  std::this_thread::sleep_for(1200ms);
  app_->run_action({ActionRequest::Kind::stop, "transcribe", "ctrl+space"});
  ASSERT_EQ(wait_finished(), 1);
  EXPECT_FALSE(tm_->run_memory_held()) << "held after the run";
  {
    std::lock_guard l(seen_.m);
    EXPECT_EQ(seen_.clipboard, std::vector<std::string>{"best country every cut take town"});
  }

  ASSERT_TRUE(app_->run_action({ActionRequest::Kind::start, "transcribe", "ctrl+space"}));
  EXPECT_TRUE(tm_->run_memory_held());
  std::this_thread::sleep_for(400ms);
  app_->cancel_current_operation();
  EXPECT_FALSE(tm_->run_memory_held()) << "held after the cancel";
  app_->run_action({ActionRequest::Kind::stop, "transcribe", "ctrl+space"});
  EXPECT_EQ(wait_finished(2), 2);
  EXPECT_FALSE(tm_->run_memory_held());
}

TEST_F(Pipeline, ACancelledPracticeDictationResetsTheSetUpsOpenPracticeOnly) {
  make_app();
  auto cancelled = [&] {
    std::lock_guard l(seen_.m);
    std::vector<nlohmann::json> out;
    for (auto& e : seen_.events)
      if (e.first == "onboarding-cancelled") out.push_back(e.second);
    return out;
  };
  // Recording for the open practice step, then awaited after its recording: either is its token.
  app_->practice_token.store(7);
  app_->current_practice_token.store(7);
  app_->cancel_current_operation();
  app_->finished_practice_token.store(7);
  app_->cancel_current_operation();
  EXPECT_EQ(cancelled(), (std::vector<nlohmann::json>{7, 7}));
  // A practice whose step was closed (another token armed) is cleared without a word to the page.
  app_->current_practice_token.store(6);
  app_->finished_practice_token.store(6);
  app_->cancel_current_operation();
  EXPECT_EQ(cancelled().size(), 2u);
  EXPECT_EQ(app_->current_practice_token.load(), 0u);
  EXPECT_EQ(app_->finished_practice_token.load(), 0u);
}

TEST_F(Pipeline, AStopForAnotherBindingYieldsNoSamplesAndEndsOnce) {
  make_app();
  ASSERT_TRUE(app_->run_action({ActionRequest::Kind::start, "transcribe", "ctrl+space"}));
  app_->run_action({ActionRequest::Kind::stop, "transcribe_with_post_process", "SIGUSR1"});
  EXPECT_EQ(wait_finished(), 1);
  app_->cancel_current_operation();
}

TEST_F(Pipeline, AFailedTranscriptionKeepsTheAudioWithAnEmptyRowAndSaysSo) {
  {
    std::lock_guard l(settings_mutex_);
    settings_.selected_model = "no-such-model";
  }
  make_app();
  EXPECT_EQ(dictate(), 1);
  EXPECT_TRUE(seen_.has_event("transcription-error"));
  EXPECT_EQ(seen_.notices(), std::vector<std::string>{"noModel"});
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u) << "the audio can be retried from its row";
  EXPECT_EQ(rows[0][1], "");
  EXPECT_TRUE(fs::exists(dir_.path() / "recordings" / rows[0][0]));
  std::lock_guard l(seen_.m);
  EXPECT_TRUE(seen_.clipboard.empty());
}

// One custom word the demo model has never heard made every dictation come back empty: the words
// still come back, and go out.
TEST_F(Pipeline, AWordListTheModelCannotUseStillGivesTheWords) {
  {
    std::lock_guard l(settings_mutex_);
    settings_.custom_words = {"Pravik"};
  }
  make_app();
  ASSERT_EQ(dictate(), 1);
  EXPECT_TRUE(seen_.notices().empty());
  std::lock_guard l(seen_.m);
  ASSERT_EQ(seen_.clipboard.size(), 1u);
  EXPECT_EQ(seen_.clipboard[0], "best country every cut take town");
}

// A recording that is not silent but holds no speech (the voice detector keeps none of it) says
// so in the pill instead of the pill just going away.
class QuietPipeline : public Pipeline {
 protected:
  std::vector<float> mic_audio() override {
    std::vector<float> hiss(16000 * 10);
    uint32_t seed = 12345;
    for (auto& v : hiss) {
      seed = seed * 1664525u + 1013904223u;
      v = 0.01f * (float(seed >> 8) / float(1u << 24) - 0.5f);
    }
    return hiss;
  }
};

TEST_F(QuietPipeline, ADictationWithoutWordsSaysSoInThePill) {
  make_app();
  ASSERT_EQ(dictate(), 1);
  const auto notices = seen_.notices();
  std::lock_guard l(seen_.m);
  EXPECT_EQ(notices, std::vector<std::string>{"nothingHeard"})
      << (seen_.clipboard.empty() ? std::string("nothing on the clipboard")
                                  : "clipboard: " + seen_.clipboard[0]);
  EXPECT_TRUE(seen_.clipboard.empty());
  EXPECT_FALSE(tm_->run_memory_held()) << "a dictation that heard nothing still gives the memory back";
}

// With the set-up in front (a dictation that is not its practice), the words go to Home, never into
// the set-up window.
TEST_F(Pipeline, WordsAreNeverPastedIntoTheSetUpWindow) {
  auto s = services();
  s.overlay.setup_in_front = [] { return true; };
  s.paste = [this](const std::string& t) -> Status {
    std::lock_guard l(seen_.m);
    seen_.pasted.push_back(t);
    return {};
  };
  make_app(std::move(s));
  ASSERT_EQ(dictate(), 1);
  EXPECT_EQ(seen_.notices(), std::vector<std::string>{"savedOnHome"});
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "best country every cut take town");
  std::lock_guard l(seen_.m);
  EXPECT_TRUE(seen_.pasted.empty());
  EXPECT_TRUE(seen_.clipboard.empty());
}

// What keeps a dictation's recording or row from the disk (no data folder, a place where the WAV
// cannot be written, a history that refuses the row, as on a full disk): the words still reach the
// clipboard, and the pill says afterwards that they were not kept.
enum class Spoil { noFolder, folderIsAFile, rowRefused };

class UnkeptPipeline : public Pipeline, public ::testing::WithParamInterface<Spoil> {};

TEST_P(UnkeptPipeline, TheTextIsStillPastedAndThePillSaysItWasNotKept) {
  auto s = services();
  switch (GetParam()) {
    case Spoil::noFolder:
      s.history.recordings_dir = []() -> Result<fs::path> { return make_error("no data folder"); };
      break;
    case Spoil::folderIsAFile: {
      const fs::path file = dir_.path() / "not-a-folder";
      std::ofstream(file) << "x";
      s.history.recordings_dir = [file]() -> Result<fs::path> { return file; };
      break;
    }
    case Spoil::rowRefused:
      s.history.save_history_entry = [](const HistoryRow&) -> Status {
        return make_error("database or disk is full");
      };
      break;
  }
  make_app(std::move(s));
  EXPECT_EQ(dictate(), 1);
  EXPECT_TRUE(history_rows().empty());
  // The notice comes after the paste, through the main loop.
  for (int i = 0; i < 100 && seen_.notices().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen_.notices(), std::vector<std::string>{"notKept"});
  std::lock_guard l(seen_.m);
  ASSERT_EQ(seen_.clipboard.size(), 1u);
  EXPECT_EQ(seen_.clipboard[0], "best country every cut take town");
}

INSTANTIATE_TEST_SUITE_P(Ways, UnkeptPipeline,
                         ::testing::Values(Spoil::noFolder, Spoil::folderIsAFile, Spoil::rowRefused),
                         [](const ::testing::TestParamInfo<Spoil>& param_info) {
                           switch (param_info.param) {
                             case Spoil::noFolder:
                               return std::string("NoFolder");
                             case Spoil::folderIsAFile:
                               return std::string("FolderIsAFile");
                             case Spoil::rowRefused:
                               return std::string("RowRefused");
                           }
                           return std::string("Unknown");
                         });

// The words are pasted before the counts and the history row are written (each a wait for the
// disk): here both writes hold until the words are on the clipboard, which a paste that waited for
// them would never be. The dictation ends only once the row is in, and a row that could not be
// written is still said after the paste, once.
class SlowDiskPipeline : public Pipeline, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowDiskPipeline, TheWordsDoNotWaitForTheRowAndTheDictationEndsAfterIt) {
  const bool row_refused = GetParam();
  struct Order {
    std::mutex m;
    std::vector<std::string> steps;
    size_t rows_at_finish = 99;
  };
  auto order = std::make_shared<Order>();
  // True once the words reached the clipboard (within a generous bound).
  auto wait_for_words = [this] {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard l(seen_.m);
        if (!seen_.clipboard.empty()) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  auto s = services();
  s.stats_dir = [this, order, wait_for_words]() -> Result<fs::path> {
    const bool pasted = wait_for_words();
    std::lock_guard l(order->m);
    order->steps.push_back(pasted ? "counts after the paste" : "counts before the paste");
    return dir_.path();
  };
  s.history.save_history_entry = [order, row_refused, wait_for_words,
                                  write = s.history.save_history_entry](const HistoryRow& row) -> Status {
    const bool pasted = wait_for_words();
    {
      std::lock_guard l(order->m);
      order->steps.push_back(pasted ? "row after the paste" : "row before the paste");
    }
    if (row_refused) return make_error("database or disk is full");
    return write(row);
  };
  s.on_processing_finished = [this, order, finished = s.on_processing_finished] {
    const size_t rows = history_rows().size();
    {
      std::lock_guard l(order->m);
      order->rows_at_finish = rows;
    }
    finished();
  };
  make_app(std::move(s));
  ASSERT_EQ(dictate(), 1);
  {
    std::lock_guard l(order->m);
    EXPECT_EQ(order->steps, (std::vector<std::string>{"counts after the paste", "row after the paste"}));
    EXPECT_EQ(order->rows_at_finish, row_refused ? 0u : 1u) << "the dictation ended before its row was in";
  }
  auto summary = stats::get_dictation_stats(dir_.path(), 1'700'000'000);
  ASSERT_TRUE(summary) << summary.message();
  EXPECT_EQ(summary->total_words, 6u);
  if (row_refused) {
    for (int i = 0; i < 100 && seen_.notices().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen_.notices(), std::vector<std::string>{"notKept"});
  } else {
    EXPECT_TRUE(seen_.notices().empty());
  }
  std::lock_guard l(seen_.m);
  ASSERT_EQ(seen_.clipboard.size(), 1u);
  EXPECT_EQ(seen_.clipboard[0], "best country every cut take town");
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowDiskPipeline, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "RowRefused" : "RowWritten");
                         });

// The recording goes to the disk while its text is being made, not before: the folder is asked for
// only once the transcription has begun (a save that ran first would wait here in vain), and the
// paste and the history row still wait for the file.
TEST_F(Pipeline, TheAudioIsWrittenWhileTheTextIsMadeAndTheRowWaitsForIt) {
  struct Handoff {
    std::mutex m;
    std::condition_variable cv;
    bool transcribing = false;
    bool folder_waited_for_it = false;
  };
  auto handoff = std::make_shared<Handoff>();
  auto s = services();
  s.cloud.cloud_step = [handoff](const std::vector<float>&, bool) {
    {
      std::lock_guard l(handoff->m);
      handoff->transcribing = true;
    }
    handoff->cv.notify_all();
    return CloudOutcome{};  // stays local
  };
  s.history.recordings_dir = [handoff, h = history_]() -> Result<fs::path> {
    std::unique_lock l(handoff->m);
    handoff->folder_waited_for_it = handoff->cv.wait_for(l, 10s, [&] { return handoff->transcribing; });
    // A moment more, so that the text is ready before the file is.
    l.unlock();
    std::this_thread::sleep_for(200ms);
    return h->recordings_dir();
  };
  make_app(std::move(s));
  ASSERT_EQ(dictate(), 1);
  {
    std::lock_guard l(handoff->m);
    EXPECT_TRUE(handoff->folder_waited_for_it) << "the WAV was written before the transcription began";
  }
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "best country every cut take town");
  const fs::path wav = dir_.path() / "recordings" / rows[0][0];
  EXPECT_TRUE(fs::file_size(wav) > 44 + 2 * 16000) << "the row names a whole recording";
  EXPECT_TRUE(seen_.notices().empty()) << "the dictation was kept";
  std::lock_guard l(seen_.m);
  ASSERT_EQ(seen_.clipboard.size(), 1u);
  EXPECT_EQ(seen_.clipboard[0], "best country every cut take town");
}

TEST_F(Pipeline, ALanguageModelAnswerThatFailsTheCheckPastesThePlainTranscript) {
  {
    std::lock_guard l(settings_mutex_);
    settings_.post_process_provider_id = "groq";
    settings_.post_process_providers = {
        {"groq", "Groq", "https://api.groq.com/openai/v1", false, std::nullopt, false}};
    settings_.post_process_models["groq"] = "some-model";
    settings_.post_process_api_keys["groq"] = "key";
  }
  auto s = services();
  s.text.send_chat_completion = [](const ChatRequest&) -> Result<ChatAnswer> {
    return ChatAnswer{"Sure! Here is a poem instead."};
  };
  s.text.verify_cleanup_output = [](const std::string&, const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  make_app(std::move(s));
  EXPECT_EQ(dictate(1200ms, "transcribe_with_post_process"), 1);
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "<none>");
  EXPECT_EQ(rows[0][3], "1");
  std::lock_guard l(seen_.m);
  ASSERT_EQ(seen_.clipboard.size(), 1u);
  EXPECT_EQ(seen_.clipboard[0], "best country every cut take town");
  EXPECT_NE(std::find(seen_.overlay.begin(), seen_.overlay.end(), "processing"), seen_.overlay.end());
}

TEST_F(Pipeline, ACheckedAnswerIsPastedAndRecorded) {
  {
    std::lock_guard l(settings_mutex_);
    settings_.post_process_provider_id = "groq";
    settings_.post_process_providers = {
        {"groq", "Groq", "https://api.groq.com/openai/v1", false, std::nullopt, false}};
    settings_.post_process_models["groq"] = "some-model";
    settings_.post_process_api_keys["groq"] = "key";
  }
  auto s = services();
  s.text.send_chat_completion = [](const ChatRequest& r) -> Result<ChatAnswer> {
    EXPECT_TRUE(r.user_message.starts_with("<transcript>\n"));
    return ChatAnswer{"<think>hmm</think> Best country, every cut, take town."};
  };
  s.text.verify_cleanup_output = [](const std::string&, const std::string& a) -> std::optional<std::string> {
    return a;
  };
  make_app(std::move(s));
  EXPECT_EQ(dictate(1200ms, "transcribe_with_post_process"), 1);
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "best country every cut take town");
  EXPECT_EQ(rows[0][2], "Best country, every cut, take town.");
  std::lock_guard l(seen_.m);
  ASSERT_EQ(seen_.clipboard.size(), 1u);
  EXPECT_EQ(seen_.clipboard[0], "Best country, every cut, take town.");
}

TEST_F(Pipeline, ACancelWhileTheModelTidiesEndsWithoutPasteOrRow) {
  {
    std::lock_guard l(settings_mutex_);
    settings_.post_process_provider_id = "custom";
    settings_.post_process_providers = {
        {"custom", "Custom", "http://127.0.0.1:1/v1", true, std::nullopt, false}};
    settings_.post_process_models["custom"] = "m";
    settings_.post_process_selected_prompt_id = "p";
    settings_.post_process_prompts = {{"p", "P", "Fix: ${output}"}};
  }
  std::atomic<bool> asked{false};
  auto s = services();
  s.text.send_chat_completion = [&](const ChatRequest&) -> Result<ChatAnswer> {
    asked = true;
    std::this_thread::sleep_for(8s);
    return ChatAnswer{"late"};
  };
  make_app(std::move(s));
  ASSERT_TRUE(app_->run_action({ActionRequest::Kind::start, "transcribe_with_post_process", "k"}));
  std::this_thread::sleep_for(1200ms);
  app_->run_action({ActionRequest::Kind::stop, "transcribe_with_post_process", "k"});
  for (int i = 0; i < 300 && !asked; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(asked);
  const auto cancelled_at = std::chrono::steady_clock::now();
  app_->cancel_current_operation();
  {
    std::unique_lock l(seen_.m);
    seen_.cv.wait_for(l, 7s, [&] { return seen_.finished >= 1; });
  }
  // Well short of the 8 s the tidy takes, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 6s) << "the tidy is abandoned, not waited for";
  EXPECT_EQ(wait_finished(), 1);
  EXPECT_TRUE(history_rows().empty());
  std::lock_guard l(seen_.m);
  EXPECT_TRUE(seen_.clipboard.empty());
}

TEST_F(Pipeline, TheNextDictationAfterOneThatFailedStartsAfresh) {
  auto s = services();
  s.paste = [](const std::string&) -> Status { return make_error("refused"); };
  make_app(std::move(s));
  app_->start_coordinator();
  auto c = app_->coordinator_handle();
  c->send_input("transcribe", "CLI", true, ShortcutActivation::toggle, {}, true);
  std::this_thread::sleep_for(1200ms);
  c->send_input("transcribe", "CLI", true, ShortcutActivation::toggle, {}, true);
  ASSERT_EQ(wait_finished(1), 1);
  host_->set_source(mic_, platform::audio::buffer_source(demo_speech()));
  c->send_input("transcribe", "CLI", true, ShortcutActivation::toggle, {}, true);
  std::this_thread::sleep_for(1200ms);
  c->send_input("transcribe", "CLI", true, ShortcutActivation::toggle, {}, true);
  EXPECT_EQ(wait_finished(2), 2) << "the coordinator left its processing stage and took the next press";
  app_->stop_coordinator();
}

TEST_F(Pipeline, ACloudDictationThisProgramCannotFinishFailsWithItsAudioKept) {
  auto s = services();
  s.cloud.cloud_dictation_start = [](Practice) { return true; };
  make_app(std::move(s));
  EXPECT_EQ(dictate(), 1);
  EXPECT_EQ(seen_.notices(), std::vector<std::string>{"savedOnHome"});
  auto rows = history_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "");
}

TEST(DictationWav, NamesAreUniqueAndNeverOverwriteAFile) {
  TempDir dir;
  EXPECT_EQ(wav_file_name(1700000000123, 1), "vakro-1700000000123.wav");
  EXPECT_EQ(wav_file_name(1700000000123, 2), "vakro-1700000000123-2.wav");
  std::vector<float> a(1600, 0.25f), b(3200, -0.25f);
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    auto saved = save_dictation_wav(dir.path(), i % 2 ? b : a);
    ASSERT_TRUE(saved) << saved.message();
    names.insert(*saved);
    EXPECT_TRUE(audio::verify_wav(dir.path() / *saved, i % 2 ? b.size() : a.size())) << *saved;
  }
  EXPECT_EQ(names.size(), 5u);
}

TEST(DictationStart, RecordingErrorTypesFollowTheMessage) {
  EXPECT_EQ(recording_error_type("No input device found"), "no_input_device");
  EXPECT_EQ(recording_error_type("Failed to fetch preferred config"), "unknown");
  EXPECT_EQ(recording_error_type("CoreAudio: failed to fetch preferred config"), "no_input_device");
  EXPECT_EQ(recording_error_type("Already recording"), "unknown");
}

TEST(DictationStats, UsageSecondsRoundToTheNearestSecond) {
  EXPECT_EQ(dictated_seconds(24000 * 1000 / 16000), 2u);
  EXPECT_EQ(dictated_seconds(23999 * 1000 / 16000), 1u);
  EXPECT_EQ(dictated_seconds(20000 * 1000 / 16000), 1u);
}

}  // namespace
}  // namespace pravik::dictation
