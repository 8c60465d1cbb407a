// The recording manager on the headless host: starting without a microphone, recordings, stops
// for other bindings, cancels, extra buffer, delayed closes, output muting and the setting changes.
#include "app/audio/manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "app/audio/create_vad.h"
#include "app/audio/readiness.h"
#include "app/audio/visualizer.h"
#include "app/config/app_dirs.h"
#include "audio_test_support.h"
#include "base/log.h"
#include "support/thread_limit.h"

namespace pravik::audio {
namespace {

using platform::audio::HeadlessDevice;
using platform::audio::HeadlessHost;
using namespace std::chrono_literals;

struct Rig {
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::shared_ptr<testing::ScriptedMuter> muter = std::make_shared<testing::ScriptedMuter>();
  testing::EventLog events;
  SettingsAccess settings;
  platform::audio::DeviceId mic = 0;
  AudioContext ctx;

  explicit Rig(AudioSettings s = {}, bool with_mic = true) : settings(memory_settings(s)) {
    if (with_mic) {
      HeadlessDevice d{"USB Mic", false, testing::config(2, 48000)};
      d.source = [](float* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
          out[i] = 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        return n;
      };
      mic = host->add_device(d);
      host->set_default_input(mic);
      host->set_speed(4.0);
    }
    ctx.host = host;
    ctx.settings = settings;
    ctx.events = events.sink();
    ctx.muter = muter;
    ctx.resolve_resource = testing::source_resources();
    ctx.lid_closed = [] { return false; };
    ctx.overlay_enabled = [] { return true; };
    ctx.claim_headset = false;
    ctx.lazy_close_delay = 300ms;
    s.vad_backend = VadBackend::builtin;
  }
  std::shared_ptr<AudioRecordingManager> manager() {
    auto m = AudioRecordingManager::create(ctx);
    EXPECT_TRUE(m) << m.message();
    return m ? *m : nullptr;
  }
};

AudioSettings builtin_settings() {
  AudioSettings s;
  s.vad_backend = VadBackend::builtin;
  return s;
}

TEST(RecordingManager, APreparedMicrophoneOpensWithoutQueryingTheDevice) {
  Rig rig(builtin_settings());
  auto m = rig.manager();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_recorder());
  m->prepare_microphone();
  EXPECT_TRUE(m->has_recorder());
  EXPECT_FALSE(m->is_open()) << "preparing opened the on-demand microphone";
  const size_t prepared = rig.host->config_queries(rig.mic);
  EXPECT_GT(prepared, 0u);
  auto r = m->try_start_recording("transcribe", 0);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(rig.host->config_queries(rig.mic), prepared) << "the first opening queried the device again";
  std::optional<Unit> got;
  r->first_samples.recv_for(5s, got);
  EXPECT_TRUE(got);
  EXPECT_TRUE(m->finish_recording("transcribe", m->cancel_token()));
}

TEST(RecordingManager, WithoutASoundCardStartsAndReportsTheFailedDictation) {
  Rig rig(builtin_settings(), false);
  auto m = rig.manager();
  ASSERT_TRUE(m);
  auto r = m->try_start_recording("transcribe", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Failed to open recorder: No input device found");
  auto errors = rig.events.named("recording-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "Failed to open recorder: No input device found");
  EXPECT_FALSE(m->is_recording());
  EXPECT_FALSE(m->is_open());

  // Always-on: the strict constructor fails, the tolerant one starts with the stream closed.
  AudioSettings on = builtin_settings();
  on.always_on_microphone = true;
  Rig rig2(on, false);
  EXPECT_FALSE(AudioRecordingManager::create(rig2.ctx));
  auto tolerant = AudioRecordingManager::create_tolerant(rig2.ctx);
  EXPECT_FALSE(tolerant->is_open());
  EXPECT_EQ(rig2.events.named("recording-error").size(), 1u);
}

TEST(RecordingManager, RecordsStopsAndPadsShortRecordings) {
  Rig rig(builtin_settings());
  rig.host->set_speed(1.0);  // real time, so a loaded machine still records well under a second
  auto m = rig.manager();
  auto start = m->try_start_recording("transcribe", 0);
  ASSERT_TRUE(start) << start.message();
  EXPECT_TRUE(m->is_recording());
  EXPECT_EQ(m->try_start_recording("other", 0).message(), "Already recording");
  // A stop for another binding leaves the recording running and its number current.
  const auto number = m->current_recording_number();
  EXPECT_FALSE(m->finish_recording("other", m->cancel_token()));
  EXPECT_TRUE(m->is_recording());
  EXPECT_EQ(m->current_recording_number(), number);

  std::optional<Unit> first;
  ASSERT_EQ(start->first_samples.recv_for(3s, first), Channel<Unit>::RecvStatus::ok);
  std::this_thread::sleep_for(100ms);
  auto samples = m->finish_recording("transcribe", m->cancel_token());
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 20000u);  // under one second: padded to 1.25 s
  EXPECT_EQ(samples->back(), 0.0f);
  EXPECT_FALSE(m->is_recording());
  EXPECT_FALSE(m->is_open());  // on-demand without lazy close
}

TEST(RecordingManager, CancelDiscardsAndCutsTheExtraBufferShort) {
  AudioSettings s = builtin_settings();
  s.extra_recording_buffer_ms = 30000;
  Rig rig(s);
  auto m = rig.manager();
  m->cancel_recording();  // idle: only the counters move
  auto start = m->try_start_recording("transcribe", 0);
  ASSERT_TRUE(start);
  const auto token = m->cancel_token();
  std::optional<std::vector<float>> result = std::vector<float>{1.0f};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { result = m->finish_recording("transcribe", token); });
  std::this_thread::sleep_for(200ms);
  m->cancel_recording();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the 30 s of extra time cut short
  EXPECT_FALSE(result);
  EXPECT_FALSE(m->is_recording());
}

TEST(RecordingManager, LazyCloseKeepsTheStreamForTheNextDictation) {
  AudioSettings s = builtin_settings();
  s.lazy_stream_close = true;
  Rig rig(s);
  rig.ctx.lazy_close_delay = 1000ms;
  auto m = rig.manager();
  ASSERT_TRUE(m->try_start_recording("t", 0));
  ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
  EXPECT_TRUE(m->is_open());
  std::this_thread::sleep_for(100ms);
  auto second = m->try_start_recording("t", 0);  // within the delay: the stream is reused
  ASSERT_TRUE(second);
  EXPECT_EQ(rig.host->streams_built(rig.mic), 1u);
  std::this_thread::sleep_for(1100ms);  // the first closer wakes during a recording: nothing happens
  EXPECT_TRUE(m->is_open());
  ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
  std::this_thread::sleep_for(1600ms);
  EXPECT_FALSE(m->is_open());
}

// A 16 kHz mono microphone whose samples count up from 1, so a recording shows any sample lost,
// repeated or taken from another stream.
platform::audio::SampleSource counting_source() {
  auto next = std::make_shared<float>(0.0f);
  return [next](float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = ++*next;
    return n;
  };
}

// The host's default microphone, counting as counting_source does; one_user as a device that takes
// one stream at a time.
platform::audio::DeviceId add_counting_mic(HeadlessHost& host, const char* name, bool one_user = false) {
  HeadlessDevice d{name, false, testing::config(1, 16000)};
  d.source = counting_source();
  d.one_user = one_user;
  const auto mic = host.add_device(d);
  host.set_default_input(mic);
  return mic;
}

// The recording is 1, 2, ... n for some n > 0, then only the zeros that pad its last frame and a
// short recording.
void expect_whole_count(const std::vector<float>& samples) {
  ASSERT_FALSE(samples.empty());
  size_t n = 0;
  while (n < samples.size() && samples[n] == static_cast<float>(n + 1)) ++n;
  ASSERT_GT(n, 0u) << "the recording does not begin with the stream's first sample";
  for (size_t i = n; i < samples.size(); ++i)
    ASSERT_EQ(samples[i], 0.0f) << "sample " << i << " after a count of " << n;
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(RecordingManager, TheWordsAreHandedOverBeforeTheStreamClosesAndTheNextOpeningWaitsForTheClose) {
  Rig rig(builtin_settings());
  const auto mic = add_counting_mic(*rig.host, "Counting Mic");
  auto m = rig.manager();
  // Whatever a test step fails, no stream is left waiting for its close.
  struct Release {
    HeadlessHost& host;
    ~Release() { host.hold_closes(false); }
  } release{*rig.host};
  rig.host->hold_closes(true);

  auto record = [&](auto start) {
    std::optional<Unit> first;
    EXPECT_EQ(start.first_samples.recv_for(10s, first), Channel<Unit>::RecvStatus::ok);
    auto stop = std::async(std::launch::async, [&] { return m->finish_recording("t", m->cancel_token()); });
    const bool handed_over = stop.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(handed_over) << "the stop waited for the stream to close";
    if (!handed_over) rig.host->hold_closes(false);
    return stop.get();
  };

  auto first = m->try_start_recording("t", 0);
  ASSERT_TRUE(first) << first.message();
  auto samples = record(std::move(*first));
  ASSERT_TRUE(samples);
  expect_whole_count(*samples);
  EXPECT_FALSE(m->is_open());
  ASSERT_TRUE(wait_until([&] { return rig.host->closes_held() == 1; }));

  // A new dictation while the old stream is still closing: its stream opens once the old one is
  // gone, and it records from its own first sample.
  rig.host->set_source(mic, counting_source());
  auto second = std::async(std::launch::async, [&] { return m->try_start_recording("t", 0); });
  EXPECT_NE(second.wait_for(100ms), std::future_status::ready);
  EXPECT_EQ(rig.host->streams_built(mic), 1u) << "a second stream opened beside the closing one";
  rig.host->hold_closes(false);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto started = second.get();
  ASSERT_TRUE(started) << started.message();
  EXPECT_EQ(rig.host->streams_built(mic), 2u);
  EXPECT_EQ(rig.host->live_streams(), 1u);
  samples = record(std::move(*started));
  ASSERT_TRUE(samples);
  expect_whole_count(*samples);
  EXPECT_TRUE(wait_until([&] { return rig.host->live_streams() == 0; }));

  // A new voice detector reopens an open stream through a new recorder: it too waits for the close.
  ASSERT_TRUE(m->set_mode(MicrophoneMode::always_on));
  ASSERT_EQ(rig.host->streams_built(mic), 3u);
  rig.host->hold_closes(true);
  auto swapped = std::async(std::launch::async, [&] { return m->change_vad_backend(VadBackend::builtin); });
  ASSERT_TRUE(wait_until([&] { return rig.host->closes_held() == 1; }));
  EXPECT_NE(swapped.wait_for(100ms), std::future_status::ready);
  EXPECT_EQ(rig.host->streams_built(mic), 3u) << "the new recorder opened beside the closing stream";
  rig.host->hold_closes(false);
  ASSERT_EQ(swapped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(swapped.get());
  EXPECT_EQ(rig.host->streams_built(mic), 4u);
  ASSERT_TRUE(m->set_mode(MicrophoneMode::on_demand));
  ASSERT_TRUE(wait_until([&] { return rig.host->live_streams() == 0; }));

  // The program quitting with a close under way ends with the stream closed.
  rig.host->hold_closes(true);
  auto third = m->try_start_recording("t", 0);
  ASSERT_TRUE(third) << third.message();
  ASSERT_TRUE(record(std::move(*third)));
  ASSERT_TRUE(wait_until([&] { return rig.host->closes_held() == 1; }));
  auto quit = std::async(std::launch::async, [&] { m.reset(); });
  EXPECT_NE(quit.wait_for(100ms), std::future_status::ready);
  rig.host->hold_closes(false);
  ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rig.host->live_streams(), 0u);
}

// What the log says, for lines a test counts.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  int id = log::add_sink([](log::Level, std::string_view) { return true; },
                         [this](const log::Record& r) {
                           std::lock_guard l(mutex);
                           lines.emplace_back(r.message);
                         });
  ~LogLines() { log::remove_sink(id); }
  size_t count(std::string_view needle) {
    std::lock_guard l(mutex);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& s) {
      return s.find(needle) != std::string::npos;
    }));
  }
};

// A driver whose close never returns while this lives: every close of the host is held, and at the
// end released, waiting until each close, those given up on included, has ended.
struct HungCloses {
  HeadlessHost& host;
  explicit HungCloses(HeadlessHost& h) : host(h) { host.hold_closes(true); }
  ~HungCloses() {
    host.hold_closes(false);
    EXPECT_TRUE(wait_until([&] { return host.closes_held() == 0 && hung_microphone_closes() == 0; }, 30s))
        << host.closes_held() << " closes held and " << hung_microphone_closes()
        << " given up on still running";
  }
};

TEST(RecordingManager, AMicrophoneThatNeverClosesBlocksNeitherTheNextDictationNorTheQuit) {
  Rig rig(builtin_settings());
  const auto mic = add_counting_mic(*rig.host, "Hung Mic");
  LogLines log_lines;
  auto m = rig.manager();
  {
    HungCloses hung(*rig.host);
    auto record = [&](std::future<Result<RecordingStart>> start) -> std::optional<std::vector<float>> {
      if (start.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the dictation did not start: the opening waits for the hung close";
        rig.host->hold_closes(false);
        return std::nullopt;
      }
      auto started = start.get();
      if (!started) {
        ADD_FAILURE() << started.message();
        return std::nullopt;
      }
      std::optional<Unit> first;
      EXPECT_EQ(started->first_samples.recv_for(10s, first), Channel<Unit>::RecvStatus::ok);
      auto stop = std::async(std::launch::async, [&] { return m->finish_recording("t", m->cancel_token()); });
      if (stop.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the stop waited for the stream to close";
        rig.host->hold_closes(false);
        return std::nullopt;
      }
      return stop.get();
    };
    auto start = [&] {
      return std::async(std::launch::async, [&] { return m->try_start_recording("t", 0); });
    };

    auto samples = record(start());
    ASSERT_TRUE(samples);
    expect_whole_count(*samples);
    ASSERT_TRUE(wait_until([&] { return rig.host->closes_held() == 1; }));

    // The next dictation opens once the wait for the old close has run out, and records from its own
    // stream's first sample; the old stream is left closing beside it.
    rig.host->set_source(mic, counting_source());
    samples = record(start());
    ASSERT_TRUE(samples);
    expect_whole_count(*samples);
    EXPECT_EQ(rig.host->streams_built(mic), 2u);
    EXPECT_EQ(hung_microphone_closes(), 1u);
    EXPECT_EQ(log_lines.count("The microphone 'Hung Mic' did not close within"), 1u);
    ASSERT_TRUE(wait_until([&] { return rig.host->closes_held() == 2; }));

    // Quitting with that dictation's stream hung too ends all the same.
    auto quit = std::async(std::launch::async, [&] { m.reset(); });
    const bool quit_ended = quit.wait_for(30s) == std::future_status::ready;
    if (!quit_ended) rig.host->hold_closes(false);
    ASSERT_TRUE(quit_ended) << "the quit waits for the hung close";
    EXPECT_EQ(hung_microphone_closes(), 2u);
    EXPECT_EQ(log_lines.count("did not close within"), 2u);
  }
  // The driver let go at last: every stream and every microphone thread has ended.
  EXPECT_EQ(rig.host->live_streams(), 0u);
  EXPECT_EQ(log_lines.count("closed at last"), 2u);
}

TEST(RecordingManager, AOneUserMicrophoneStillClosingRefusesTheNextDictationWithAnErrorAndRecovers) {
  Rig rig(builtin_settings());
  const auto mic = add_counting_mic(*rig.host, "Exclusive Mic", true);
  auto m = rig.manager();
  {
    HungCloses hung(*rig.host);
    auto first = m->try_start_recording("t", 0);
    ASSERT_TRUE(first) << first.message();
    ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
    ASSERT_TRUE(wait_until([&] { return rig.host->closes_held() == 1; }));

    auto second = std::async(std::launch::async, [&] { return m->try_start_recording("t", 0); });
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "the opening waits for the hung close";
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "Failed to open recorder: Failed to build input stream: Device or resource busy");
    auto errors = rig.events.named("recording-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, refused.message());
    EXPECT_FALSE(m->is_recording());
    EXPECT_FALSE(m->is_open());
  }
  // Once the driver lets the old stream go, the microphone works again.
  rig.host->set_source(mic, counting_source());
  auto third = m->try_start_recording("t", 0);
  ASSERT_TRUE(third) << third.message();
  std::optional<Unit> got;
  EXPECT_EQ(third->first_samples.recv_for(10s, got), Channel<Unit>::RecvStatus::ok);
  auto samples = m->finish_recording("t", m->cancel_token());
  ASSERT_TRUE(samples);
  expect_whole_count(*samples);
}

TEST(RecordingManager, MutesAfterTheMicrophoneIsReadyAndGivesTheOutputBack) {
  struct Case {
    std::optional<bool> before;
    bool cancel;
    std::optional<bool> after;
    bool mutes;
  };
  const std::vector<Case> cases = {
      {false, false, false, true},                 // muted while recording, unmuted at the stop
      {true, false, true, true},                   // the user's own mute stays
      {false, true, false, true},                  // a cancel gives the output back too
      {std::nullopt, false, std::nullopt, false},  // unknown state: never muted, never unmuted
  };
  for (const auto& tc : cases) {
    AudioSettings s = builtin_settings();
    s.mute_while_recording = true;
    s.audio_feedback = false;
    Rig rig(s);
    rig.muter->muted = tc.before;
    auto m = rig.manager();
    auto start = m->try_start_recording("t", 0);
    ASSERT_TRUE(start);
    auto waiter = wait_for_microphone(std::move(start->first_samples), m, start->recording_number);
    ASSERT_TRUE(waiter);
    waiter->join();
    EXPECT_EQ(m->mute_state().applied, tc.mutes);
    if (tc.mutes) {
      EXPECT_EQ(rig.muter->muted, std::optional<bool>(true));
    }
    EXPECT_EQ(rig.events.named("recording-ready").size(), 1u);
    if (tc.cancel)
      m->cancel_recording();
    else
      m->finish_recording("t", m->cancel_token());
    EXPECT_FALSE(m->mute_state().applied);
    EXPECT_EQ(rig.muter->muted, tc.after);
  }
}

// A sound server tool that takes its time: every call is logged in order, and an unmute waits
// until the test opens its gate.
class SlowMuter final : public platform::audio::OutputMuter {
 public:
  std::optional<bool> query_muted() override {
    std::lock_guard l(m_);
    calls_.push_back(muted_ ? "query:muted" : "query:playing");
    return muted_;
  }
  Status set_muted(bool mute) override {
    std::unique_lock l(m_);
    if (!mute) {
      unmute_waiting_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return gate_open_; });
      unmute_waiting_ = false;
    }
    muted_ = mute;
    calls_.push_back(mute ? "mute" : "unmute");
    cv_.notify_all();
    return {};
  }
  void set_gate(bool open) {
    std::lock_guard l(m_);
    gate_open_ = open;
    cv_.notify_all();
  }
  // True once an unmute is held at the gate.
  bool wait_for_held_unmute() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 10s, [&] { return unmute_waiting_; });
  }
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  bool muted() {
    std::lock_guard l(m_);
    return muted_;
  }
  void set_muted_now(bool m) {
    std::lock_guard l(m_);
    muted_ = m;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool muted_ = false;
  bool gate_open_ = true;
  bool unmute_waiting_ = false;
  std::vector<std::string> calls_;
};

// Opens the muter's gate when a test ends early, so that nothing waits on it for ever.
struct OpenGate {
  SlowMuter& muter;
  ~OpenGate() { muter.set_gate(true); }
};

// Starts a recording and runs its readiness wait, which mutes.
void record_and_mute(AudioRecordingManager& m, const std::shared_ptr<AudioRecordingManager>& shared) {
  auto start = m.try_start_recording("t", 0);
  ASSERT_TRUE(start) << start.message();
  auto waiter = wait_for_microphone(std::move(start->first_samples), shared, start->recording_number);
  ASSERT_TRUE(waiter);
  waiter->join();
}

TEST(RecordingManager, TheEndOfADictationDoesNotWaitForTheUnmute) {
  enum class End { stop, cancel, drop_manager };
  for (End end : {End::stop, End::cancel, End::drop_manager}) {
    SCOPED_TRACE(static_cast<int>(end));
    testing::TempDir dir;
    AudioSettings s = builtin_settings();
    s.mute_while_recording = true;
    s.audio_feedback = false;
    Rig rig(s);
    auto muter = std::make_shared<SlowMuter>();
    rig.ctx.muter = muter;
    rig.ctx.mute_marker = dir.path() / "muted-marker";
    auto m = rig.manager();
    ASSERT_TRUE(m);
    record_and_mute(*m, m);
    ASSERT_TRUE(muter->muted());
    EXPECT_TRUE(std::filesystem::exists(*rig.ctx.mute_marker));

    muter->set_gate(false);
    std::future<void> ended = std::async(std::launch::async, [&, end] {
      if (end == End::stop) {
        // The samples come back (to go to the engine) while the unmute is still under way.
        auto samples = m->finish_recording("t", m->cancel_token());
        ASSERT_TRUE(samples);
        EXPECT_FALSE(samples->empty());
      } else if (end == End::cancel) {
        m->cancel_recording();
      } else {
        m.reset();
      }
    });
    OpenGate gate{*muter};  // before `ended` waits, whatever fails
    ASSERT_TRUE(muter->wait_for_held_unmute());
    if (end == End::drop_manager) {
      EXPECT_NE(ended.wait_for(50ms), std::future_status::ready) << "the manager went before unmuting";
    } else {
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the end waited for the unmute";
    }
    EXPECT_TRUE(muter->muted());
    // The marker stays until the output is given back: a crash now still unmutes at the next start.
    EXPECT_TRUE(std::filesystem::exists(*rig.ctx.mute_marker));
    muter->set_gate(true);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    if (m) {
      EXPECT_FALSE(m->mute_state().applied);
    }
    EXPECT_FALSE(muter->muted());
    EXPECT_FALSE(std::filesystem::exists(*rig.ctx.mute_marker));
    EXPECT_EQ(muter->calls(), (std::vector<std::string>{"query:playing", "mute", "unmute"}));
  }
}

TEST(RecordingManager, AQuickSecondDictationMutesOnlyAfterTheFirstOnesUnmute) {
  for (bool users_own_mute : {false, true}) {
    SCOPED_TRACE(users_own_mute);
    AudioSettings s = builtin_settings();
    s.mute_while_recording = true;
    s.audio_feedback = false;
    Rig rig(s);
    auto muter = std::make_shared<SlowMuter>();
    muter->set_muted_now(users_own_mute);
    rig.ctx.muter = muter;
    auto m = rig.manager();
    ASSERT_TRUE(m);
    record_and_mute(*m, m);

    muter->set_gate(false);
    std::optional<std::thread> waiter;
    struct JoinAtEnd {
      std::optional<std::thread>& t;
      ~JoinAtEnd() {
        if (t && t->joinable()) t->join();
      }
    } join_waiter{waiter};
    auto stop_and_start = std::async(std::launch::async, [&] {
      ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
      auto second = m->try_start_recording("t", 0);
      ASSERT_TRUE(second) << second.message();
      waiter = wait_for_microphone(std::move(second->first_samples), m, second->recording_number);
    });
    OpenGate gate{*muter};
    // The microphone opens again at once, while the first dictation's unmute is held.
    ASSERT_EQ(stop_and_start.wait_for(10s), std::future_status::ready)
        << "the new start waited for the unmute";
    stop_and_start.get();
    ASSERT_TRUE(waiter);
    if (!users_own_mute) {
      ASSERT_TRUE(muter->wait_for_held_unmute());
    }
    muter->set_gate(true);
    waiter->join();
    EXPECT_TRUE(m->mute_state().applied);
    EXPECT_TRUE(muter->muted());
    ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
    EXPECT_FALSE(m->mute_state().applied);
    EXPECT_EQ(muter->muted(), users_own_mute);
    // The second dictation reads the state the first one gave back, never its own mute.
    const std::vector<std::string> expected =
        users_own_mute
            ? std::vector<std::string>{"query:muted", "mute", "query:muted", "mute"}
            : std::vector<std::string>{"query:playing", "mute", "unmute", "query:playing", "mute", "unmute"};
    EXPECT_EQ(muter->calls(), expected);
  }
}

TEST(RecordingManager, ReadinessForACancelledRecordingDoesNothing) {
  AudioSettings s = builtin_settings();
  s.mute_while_recording = true;
  Rig rig(s);
  auto m = rig.manager();
  auto start = m->try_start_recording("t", 0);
  ASSERT_TRUE(start);
  m->cancel_recording();
  wait_for_microphone(std::move(start->first_samples), m, start->recording_number)->join();
  EXPECT_TRUE(rig.events.named("recording-ready").empty());
  EXPECT_EQ(rig.muter->sets, 0);
}

#if defined(PRAVIK_THREAD_LIMIT_TESTS)
// Under a memory limit that leaves no room for another thread once the microphone is open, the
// dictation goes on without its readiness wait (no "ready" sign or sound) and ends with its
// samples, instead of std::system_error ending the program.
TEST(RecordingManager, WithNoThreadLeftTheDictationGoesOnWithoutItsReadySign) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Rig rig(builtin_settings());
    auto m = rig.manager();
    auto start = m->try_start_recording("t", 0);
    if (!start) ::_exit(2);
    if (!pravik::testing::leave_no_room_for_a_stack(8u << 20)) ::_exit(90);
    (void)pravik::testing::take_every_thread_left();
    auto wait = wait_for_microphone(std::move(start->first_samples), m, start->recording_number);
    if (wait) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto samples = m->finish_recording("t", m->cancel_token());
    ::_exit(!samples || samples->empty() ? 4 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no recording, 3: the limit never bit, 4: no samples";
}
#endif

TEST(RecordingManager, SettingChangesAreRefusedWhileRecording) {
  Rig rig(builtin_settings());
  auto m = rig.manager();
  ASSERT_TRUE(m->try_start_recording("t", 0));
  EXPECT_EQ(m->change_input_device().message(), "Cannot change the input device while recording");
  EXPECT_EQ(m->change_input_channel(1).message(), "Cannot change the input channel while recording");
  EXPECT_EQ(m->change_vad_backend(VadBackend::silero).message(),
            "Cannot change the VAD backend while recording");
  ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));

  // Closed stream: the channel only lands on the recorder; a backend change swaps the recorder.
  ASSERT_TRUE(m->change_input_channel(1));
  EXPECT_EQ(m->recorder_channel_choice(), std::optional<uint16_t>(1));
  EXPECT_FALSE(m->is_open());
  ASSERT_TRUE(m->change_vad_backend(VadBackend::builtin));
  EXPECT_FALSE(m->is_open());
}

TEST(RecordingManager, ModeSwitchOpensAndClosesTheStream) {
  Rig rig(builtin_settings());
  auto m = rig.manager();
  ASSERT_TRUE(m->set_mode(MicrophoneMode::always_on));
  EXPECT_TRUE(m->is_open());
  ASSERT_TRUE(m->try_start_recording("t", 0));
  ASSERT_TRUE(m->set_mode(MicrophoneMode::on_demand));
  EXPECT_TRUE(m->is_open());  // the running recording keeps it until its stop
  ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
  EXPECT_FALSE(m->is_open());

  Rig broken(builtin_settings(), false);
  auto b = broken.manager();
  EXPECT_FALSE(b->set_mode(MicrophoneMode::always_on));
  EXPECT_EQ(b->mode(), MicrophoneMode::on_demand);
}

TEST(RecordingManager, UnpluggedStreamIsReopenedAtTheNextStart) {
  AudioSettings s = builtin_settings();
  s.always_on_microphone = true;
  Rig rig(s);
  auto m = rig.manager();
  ASSERT_TRUE(m->is_open());
  rig.host->fail_streams(rig.mic, "device went away");
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(m->try_start_recording("t", 0));
  EXPECT_EQ(rig.host->streams_built(rig.mic), 2u);
  ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
  EXPECT_TRUE(m->is_open());  // always-on keeps it
}

TEST(DeviceChoice, ResolvesLidSelectedAndDefaultMicrophones) {
  HeadlessHost host;
  auto builtin = host.add_device({"Built-in", false, testing::config(1, 48000)});
  auto usb = host.add_device({"USB Mic", false, testing::config(1, 48000)});
  host.add_device({"USB Mic", false, testing::config(1, 48000)});  // a second of that name: the first wins
  bool lid = false;
  auto lid_fn = [&] { return lid; };
  DeviceCache cache;
  AudioSettings s;
  EXPECT_FALSE(resolve_input_device(cache, s, host, lid_fn).device);

  s.selected_microphone = "USB Mic";
  s.clamshell_microphone = "Built-in";
  auto r = resolve_input_device(cache, s, host, lid_fn);
  ASSERT_TRUE(r.device);
  EXPECT_EQ(r.device->id, usb);
  lid = true;
  r = resolve_input_device(cache, s, host, lid_fn);
  EXPECT_EQ(r.device->id, builtin);

  // Absent devices: the selected one is reported missing, the closed-lid one never is.
  s.clamshell_microphone = "Dock Mic";
  r = resolve_input_device(cache, s, host, lid_fn);
  EXPECT_FALSE(r.device);
  EXPECT_FALSE(r.missing_name);
  lid = false;
  s.selected_microphone = "Gone Mic";
  r = resolve_input_device(cache, s, host, lid_fn);
  EXPECT_FALSE(r.device);
  EXPECT_EQ(r.missing_name, std::optional<std::string>("Gone Mic"));

  // A failed listing falls back without a missing name; a warm cache needs no listing at all.
  s.selected_microphone = "USB Mic";
  ASSERT_TRUE(resolve_input_device(cache, s, host, lid_fn).device);
  host.set_enumeration_error("listing failed");
  r = resolve_input_device(cache, s, host, lid_fn);
  ASSERT_TRUE(r.device);
  EXPECT_EQ(r.device->id, usb);
  cache.entry.reset();
  r = resolve_input_device(cache, s, host, lid_fn);
  EXPECT_FALSE(r.device);
  EXPECT_FALSE(r.missing_name);
}

TEST(RecordingManager, AnUnpluggedSelectionFallsBackWithoutErasingTheChoice) {
  AudioSettings s = builtin_settings();
  s.selected_microphone = "Gone Mic";
  Rig rig(s);
  auto m = rig.manager();
  ASSERT_TRUE(m->try_start_recording("t", 0));
  EXPECT_EQ(rig.settings.load().selected_microphone, std::optional<std::string>("Gone Mic"));
  ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
}

TEST(RecordingManager, AMuteLeftBehindByACrashIsGivenBackAtTheNextStart) {
  testing::TempDir dir;
  AudioSettings s = builtin_settings();
  s.mute_while_recording = true;
  s.audio_feedback = false;
  Rig rig(s);
  rig.ctx.mute_marker = dir.path() / "muted-marker";
  {
    auto m = rig.manager();
    auto start = m->try_start_recording("t", 0);
    ASSERT_TRUE(start);
    wait_for_microphone(std::move(start->first_samples), m, start->recording_number)->join();
    EXPECT_TRUE(std::filesystem::exists(*rig.ctx.mute_marker));
    ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
    EXPECT_FALSE(m->mute_state().applied);  // the unmute runs beside the engine
    EXPECT_FALSE(std::filesystem::exists(*rig.ctx.mute_marker));
  }
  // The process died while muted: the marker is there and the output is still muted.
  std::ofstream(*rig.ctx.mute_marker) << "x";
  rig.muter->muted = true;
  auto fresh = rig.manager();
  EXPECT_EQ(rig.muter->muted, std::optional<bool>(false));
  EXPECT_FALSE(std::filesystem::exists(*rig.ctx.mute_marker));
}

TEST(RecordingManager, ASilentMicrophoneIsReportedToThePill) {
  Rig rig(builtin_settings(), false);
  rig.mic = rig.host->add_device({"Dead Mic", false, testing::config(1, 16000)});  // delivers exact zeros
  rig.host->set_default_input(rig.mic);
  rig.host->set_speed(8.0);
  auto m = rig.manager();
  ASSERT_TRUE(m->try_start_recording("t", 0));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(m->finish_recording("t", m->cancel_token()));
  auto silent = rig.events.named("mic-silent");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].payload, true);
  EXPECT_EQ(silent[0].window, "recording_overlay");
  EXPECT_TRUE(silent_mic_stats().silence_reported);
}

// PRAVIK_RESOURCE_DIR names the resources folder itself, as start-up and the model registry read it;
// a value that is no folder is passed over.
TEST(ResourcePath, FollowsTheOverrideOrTheProgramsFolder) {
  const std::filesystem::path shipped = std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources";
  setenv("PRAVIK_RESOURCE_DIR", shipped.c_str(), 1);
  EXPECT_EQ(*resolve_resource_path("resources/sounds/tink.wav"), shipped / "sounds/tink.wav");
  EXPECT_EQ(*resolve_resource_path("sounds/tink.wav"), shipped / "sounds/tink.wav");
  EXPECT_EQ(pravik::resource_dir(), shipped);
  setenv("PRAVIK_RESOURCE_DIR", "/nonexistent/pravik-resources", 1);
  auto fallback = resolve_resource_path("resources/sounds/tink.wav");
  if (fallback) {
    EXPECT_EQ(fallback->filename(), "tink.wav");
  }
  EXPECT_NE(pravik::resource_dir(), std::filesystem::path("/nonexistent/pravik-resources"));
  unsetenv("PRAVIK_RESOURCE_DIR");
  // Test programs live in the build tree, below a folder that holds resources/ only when the build
  // tree sits in the source tree; either way the answer ends with the asked path.
  auto p = resolve_resource_path("resources/sounds/tink.wav");
  if (p) {
    EXPECT_EQ(p->filename(), "tink.wav");
    EXPECT_TRUE(std::filesystem::is_regular_file(*p)) << *p;
  }
}

TEST(ResourcePath, FindsTheSoundsBesideTheBuiltProgramWhereInstalledAndInTheNamedFolder) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("pravik-resources-" + std::to_string(::getpid()));
  fs::create_directories(root / "build" / "app" / "resources" / "sounds");
  fs::create_directories(root / "usr" / "bin");
  fs::create_directories(root / "usr" / "share" / "pravik" / "resources" / "sounds");
  std::ofstream(root / "build" / "app" / "resources" / "sounds" / "copied.wav") << "RIFF";
  EXPECT_EQ(*resolve_resource_path_from(root / "build" / "app", "resources/sounds/copied.wav"),
            root / "build" / "app" / "resources" / "sounds" / "copied.wav");
  EXPECT_EQ(*resolve_resource_path_from(root / "usr" / "bin", "resources/sounds/copied.wav"),
            root / "usr" / "share" / "pravik" / "resources" / "sounds" / "copied.wav");
  // The variable may name the resources folder itself, as the program's tests and start-up do.
  setenv("PRAVIK_RESOURCE_DIR", (root / "build" / "app" / "resources").c_str(), 1);
  EXPECT_EQ(*resolve_resource_path("resources/sounds/copied.wav"),
            root / "build" / "app" / "resources" / "sounds" / "copied.wav");
  unsetenv("PRAVIK_RESOURCE_DIR");
  fs::remove_all(root);
}

TEST(VadMode, FollowsTheSettingTheCloudStreamAndTheModel) {
  struct Case {
    bool enabled, cloud;
    std::optional<bool> streaming;
    uint8_t mode;
  };
  const std::vector<Case> cases = {{false, false, true, 0}, {false, true, false, 0},
                                   {true, false, true, 2},  {true, true, true, 1},
                                   {true, false, false, 1}, {true, false, std::nullopt, 1}};
  for (const auto& c : cases) EXPECT_EQ(choose_vad_mode(c.enabled, c.cloud, c.streaming), c.mode);
}

TEST(CreateVad, BuildsTheRecorderWithTheDetectorsLengths) {
  Rig rig(builtin_settings());
  auto r = create_vad(VadBackend::builtin, rig.ctx, true, 1);
  ASSERT_TRUE(r) << r.message();
  const auto& slot = (*r)->detector();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->frame_length, 256u);
  EXPECT_EQ(slot->hangover_frames_1, 29u);
  EXPECT_EQ(slot->hangover_frames_2, 104u);
  EXPECT_EQ((*r)->channel_choice(), std::optional<uint16_t>(1));

  rig.ctx.resolve_resource = [](std::string_view) -> Result<std::filesystem::path> {
    return make_error("no folder");
  };
  EXPECT_EQ(create_vad(VadBackend::silero, rig.ctx, false, 0).message(),
            "Failed to resolve VAD path: no folder");
  testing::TempDir empty;
  rig.ctx.resolve_resource = [&](std::string_view rel) -> Result<std::filesystem::path> {
    return empty.path() / rel;
  };
  auto missing = create_vad(VadBackend::silero, rig.ctx, false, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message().rfind("Failed to create SileroVad: Failed to create VAD: File at `", 0), 0u);
  // A recording start reports the builder's error and leaves the stream closed.
  AudioSettings silero = builtin_settings();
  silero.vad_backend = VadBackend::silero;
  rig.ctx.settings = memory_settings(silero);
  auto m = rig.manager();
  auto start = m->try_start_recording("t", 1);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.message().rfind("Failed to create SileroVad", 0), 0u);
  EXPECT_FALSE(m->is_open());
}

TEST(RecordingSignals, LevelEventsAreThrottledAndFollowTheOverlay) {
  testing::EventLog events;
  AudioContext ctx;
  ctx.events = events.sink();
  bool overlay = true;
  uint32_t marker = 0;
  ctx.overlay_enabled = [&] { return overlay; };
  ctx.onboarding_dictation_marker = [&] { return marker; };
  auto emit = make_mic_level_emitter(ctx);
  // Each level goes to the pill and to the main window's level meter.
  auto to = [&](const char* window) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events.named("mic-level"))
      if (e.window == window) out.push_back(e.payload);
    return out;
  };
  Levels levels{};
  levels[0] = 0.5f;
  std::this_thread::sleep_for(40ms);
  emit(levels);
  emit(levels);  // within 33 ms of the last one
  EXPECT_EQ(to("recording_overlay").size(), 1u);
  EXPECT_EQ(to("main").size(), 1u);
  std::this_thread::sleep_for(40ms);
  marker = 2;
  emit(levels);
  ASSERT_EQ(to("recording_overlay").size(), 2u);
  EXPECT_EQ(to("recording_overlay")[1].size(), 16u);
  EXPECT_EQ(to("main").size(), 2u);
  EXPECT_EQ(events.named("onboarding-mic-level").size(), 1u);
  EXPECT_EQ(events.named("onboarding-mic-level")[0].window, "main");
  overlay = false;
  std::this_thread::sleep_for(40ms);
  emit(levels);
  EXPECT_EQ(to("recording_overlay").size(), 2u);
  EXPECT_EQ(to("main").size(), 2u);

  ctx.onboarding_practice_number = [] { return 2u; };
  emit_onboarding_recording(ctx, true);
  marker = 0;
  emit_onboarding_recording(ctx, false);  // an ordinary dictation sends nothing
  auto onboarding = events.named("onboarding-recording");
  ASSERT_EQ(onboarding.size(), 1u);
  EXPECT_EQ(onboarding[0].payload, nlohmann::json::array({2, true}));
  emit_stream_phase(ctx, true);
  EXPECT_EQ(events.named("stream-phase-event")[0].payload,
            nlohmann::json({{"phase", "working"}, {"kind", "polishing"}}));
}

}  // namespace
}  // namespace pravik::audio
