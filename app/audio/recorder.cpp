// The recorder and its worker thread. Commands are handled before audio in every pass and the ring
// is drained 50 ms at a time, so a command never waits behind a long backlog. The capture callback
// is paused through a handshake at Stop, so the samples returned end where the user stopped.
#include "app/audio/recorder.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "app/audio/claim_headset.h"
#include "app/audio/resampler.h"
#include "app/audio/timing.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::audio {

namespace {

constexpr std::string_view kTarget = log::app_target<"audio_toolkit::audio::recorder">;
using SteadyClock = std::chrono::steady_clock;

struct WorkerContext {
  std::shared_ptr<platform::audio::Host> host;
  Channel<Cmd>::Receiver cmds;
  Channel<Status>::Sender init;
  RecorderDevice device;
  std::optional<uint16_t> channel_choice;
  std::shared_ptr<PreferredConfigCache> cache;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  std::shared_ptr<std::atomic<bool>> finished;
  std::optional<DetectorSlot> detector;
  LevelCallback level_cb;
  FrameCallback frame_cb;
  std::function<void()> start_cb;
  bool claim_headset = true;
  RecorderLimits limits;
  bool for_recording = false;
  std::shared_ptr<WorkerEnd> end;
};

std::atomic<size_t> g_hung_closes{0};

std::string ns_text(SteadyClock::duration d);

}  // namespace

// A worker's end, for a close waited on with a bound: once the wait gives up, the worker reports
// its late end in the log itself.
struct WorkerEnd {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool given_up = false;
  std::string device;
  SteadyClock::time_point given_up_at;

  void set_device(std::string name) {
    std::lock_guard lock(mutex);
    device = std::move(name);
  }
  std::string device_text() {
    std::lock_guard lock(mutex);
    return device.empty() ? std::string("(unnamed)") : device;
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    if (given_up) {
      log::info(kTarget, "The microphone '{}' closed at last, {} after the wait for it ended", device,
                ns_text(SteadyClock::now() - given_up_at));
      // Counted out only once it is said, so whoever sees the count fall finds the line written.
      g_hung_closes.fetch_sub(1, std::memory_order_acq_rel);
    }
    ended_cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return ended_cv.wait_for(lock, limit, [this] { return ended; });
  }
  // False when the worker ended meanwhile.
  bool give_up() {
    std::lock_guard lock(mutex);
    if (ended) return false;
    given_up = true;
    given_up_at = SteadyClock::now();
    g_hung_closes.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
};

namespace {

// How long a stream opened for a recording keeps its samples while the Start is on its way.
constexpr auto kHoldForStart = std::chrono::seconds(1);

std::string one_decimal_ms(size_t samples, uint32_t rate) {
  return fmt::format("{:.1f}", static_cast<double>(samples) * 1000.0 / rate);
}

std::string ns_text(SteadyClock::duration d) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
      d < SteadyClock::duration::zero() ? SteadyClock::duration::zero() : d));
}

class Worker {
 public:
  explicit Worker(WorkerContext ctx) : c_(std::move(ctx)) {}

  void run() {
    state_ = std::make_shared<CaptureCallbackState>();
    auto built =
        build_input_stream(*c_.host, c_.device.id, *c_.cache, c_.channel_choice, state_, c_.stream_failed);
    if (!built) {
      {
        std::lock_guard lock(c_.cache->mutex);
        c_.cache->entry.reset();
      }
      log::error(kTarget, "{}", built.message());
      c_.init.send(built.error());
      return;
    }
    stream_ = std::move(built->stream);
    c_.end->set_device(std::move(built->device_name));
    rate_ = built->sample_rate;
    consumer_ = std::move(built->consumer);
    drain_chunk_ = std::max<size_t>(1, rate_ / 20);

    const double frame_duration =
        c_.detector ? static_cast<double>(c_.detector->frame_length) / 16000.0 : 0.03;
    frame_length_ = static_cast<size_t>(std::llround(frame_duration * 16000.0));
    if (frame_length_ == 0) {
      log::error(kTarget, "frame duration too short");
      c_.init.send(make_error("frame duration too short"));
      return;
    }
    auto resampler = FrameResampler::create(rate_, frame_length_);
    if (!resampler) {
      log::error(kTarget, "{}", resampler.message());
      c_.init.send(resampler.error());
      return;
    }
    resampler_ = std::move(*resampler);
    visualizer_ = std::make_unique<AudioVisualizer>(rate_);

    c_.init.send(Status{});
    c_.init.reset();

    std::optional<Channel<Unit>::Sender> claim;
    if (c_.claim_headset) claim = start_headset_claim(c_.host, c_.device.id);
    stream_start_ = SteadyClock::now();
    if (c_.for_recording) hold_until_ = stream_start_ + kHoldForStart;

    loop();
  }

 private:
  // Answers false when the worker must end.
  bool handle(Cmd& command) {
    hold_until_.reset();
    if (auto* s = std::get_if<cmd::Start>(&command)) {
      on_start(*s);
      return true;
    }
    if (auto* s = std::get_if<cmd::Stop>(&command)) return on_stop(*s);
    state_->pause_requested.store(true, std::memory_order_release);
    return false;
  }

  // While a stream opened for a recording waits for its Start, its samples stay in the ring.
  bool holding() {
    if (!hold_until_) return false;
    if (SteadyClock::now() < *hold_until_) return true;
    hold_until_.reset();
    return false;
  }

  void loop() {
    for (;;) {
      std::optional<Cmd> command;
      const bool hold = holding();
      auto status = consumer_.available(1) > 0 && !hold
                        ? c_.cmds.try_recv(command)
                        : c_.cmds.recv_for(std::chrono::milliseconds(hold ? 1 : 10), command);
      if (status == Channel<Cmd>::RecvStatus::closed) return;
      if (command) {
        if (!handle(*command)) return;
        continue;
      }
      status = c_.cmds.try_recv(command);
      if (status == Channel<Cmd>::RecvStatus::closed) return;
      if (command) {
        if (!handle(*command)) return;
        continue;
      }
      if (!hold) drain_once(!recording_);
      collect_drops();
      if (c_.stream_failed->load(std::memory_order_acquire) && !stream_error_logged_) {
        stream_error_logged_ = true;
        log::error(kTarget, "Microphone backend reported a stream error; it will be rebuilt");
      }
    }
  }

  // Drains at most one drain chunk; answers how many samples it took.
  size_t drain_once(bool discard) {
    size_t n = std::min(consumer_.available(drain_chunk_), drain_chunk_);
    if (n == 0) return 0;
    auto [a, b] = consumer_.read(n);
    process_captured_chunk(a, discard);
    if (!b.empty()) process_captured_chunk(b, discard);
    consumer_.release(n);
    return n;
  }

  void collect_drops() {
    uint64_t d = state_->dropped_samples.exchange(0, std::memory_order_acq_rel);
    if (!recording_ || d == 0) return;
    dropped_total_ = dropped_total_ > UINT64_MAX - d ? UINT64_MAX : dropped_total_ + d;
    if (!drop_logged_) {
      drop_logged_ = true;
      log::warn(kTarget, "Microphone capture ring dropped {} samples; continuing the active recording", d);
    }
  }

  void process_captured_chunk(std::span<const float> span, bool discard) {
    if (!first_chunk_logged_) {
      first_chunk_logged_ = true;
      log::debug(kTarget, "first audio samples arrived {} after stream start ({}ms drained)",
                 ns_text(SteadyClock::now() - stream_start_), one_decimal_ms(span.size(), rate_));
    }
    if (discard) return;
    silent_mic_check(span, rate_);
    if (auto levels = visualizer_->feed(span); levels && c_.level_cb) c_.level_cb(*levels);
    resampler_->push(span, [this](std::span<const float> f) { handle_frame(f); });
    if (start_time_) {
      log::debug(kTarget, "first captured samples ({}ms) processed {} after Cmd::Start",
                 one_decimal_ms(span.size(), rate_), ns_text(SteadyClock::now() - *start_time_));
      log_capture_delay();
      start_time_.reset();
      if (first_samples_tx_) {
        first_samples_tx_->send(Unit{});
        first_samples_tx_.reset();
      }
    }
  }

  // How long after the press the recording's first sample was captured: the stream's first sample
  // when the stream was opened for this recording, else the press itself (an open stream's ring
  // already holds the moment of the press).
  void log_capture_delay() {
    if (!asked_at_) return;
    const int64_t ns = state_->first_block_ns.load(std::memory_order_acquire);
    if (ns == 0 || rate_ == 0) return;
    const auto block = std::chrono::nanoseconds(
        static_cast<int64_t>(1e9 * state_->first_block_frames.load(std::memory_order_relaxed) / rate_));
    const auto first_sample = SteadyClock::time_point(std::chrono::nanoseconds(ns)) - block;
    log::info(kTarget, "Capture began {} after the press", ns_text(first_sample - *asked_at_));
    asked_at_.reset();
  }

  void keep(std::span<const float> span) {
    const uint64_t cap = c_.limits.max_recording_samples;
    std::span<const float> kept = span;
    if (cap && buffer_.size() + kept.size() > cap) {
      kept = kept.first(buffer_.size() < cap ? static_cast<size_t>(cap - buffer_.size()) : 0);
      if (!limit_logged_) {
        limit_logged_ = true;
        log::warn(kTarget, "The recording reached its maximum length of {} minutes; later audio is not kept",
                  cap / 16000 / 60);
      }
    }
    buffer_.insert(buffer_.end(), kept.begin(), kept.end());
    if (c_.frame_cb && !kept.empty()) c_.frame_cb(kept);
  }

  void handle_frame(std::span<const float> frame) {
    if (vad_mode_ == 0 || !c_.detector) {
      keep(frame);
      return;
    }
    std::lock_guard lock(*c_.detector->mutex);
    auto r = c_.detector->detector->push_frame(frame);
    if (!r) {
      keep(frame);
      return;
    }
    if (r->speech) keep(r->samples);
  }

  void on_start(cmd::Start& s) {
    log::debug(kTarget, "Cmd::Start processed {} after send; capture begins with {} samples",
               ns_text(SteadyClock::now() - s.sent_at),
               consumer_.available(1) > 0 ? "the in-flight" : "the next available");
    state_->dropped_samples.store(0, std::memory_order_release);
    reset_silent_mic_stats();
    if (c_.start_cb) c_.start_cb();
    start_time_ = SteadyClock::now();
    asked_at_ = s.asked_at;
    first_samples_tx_ = std::move(s.first_samples_tx);
    dropped_total_ = 0;
    drop_logged_ = false;
    limit_logged_ = false;
    vad_mode_ = s.vad_mode;
    buffer_.clear();
    visualizer_->reset();
    resampler_->reset();
    if (vad_mode_ != 0 && c_.detector) {
      std::lock_guard lock(*c_.detector->mutex);
      c_.detector->detector->set_hangover_frames(vad_mode_ == 1 ? c_.detector->hangover_frames_1
                                                                : c_.detector->hangover_frames_2);
      c_.detector->detector->reset();
    }
    recording_ = true;
  }

  bool on_stop(cmd::Stop& s) {
    collect_drops_always();
    first_samples_tx_.reset();
    start_time_.reset();

    state_->paused.store(false, std::memory_order_release);
    state_->pause_requested.store(true, std::memory_order_release);
    const auto pause_began = SteadyClock::now();
    bool paused = false;
    while (!(paused = state_->paused.load(std::memory_order_acquire))) {
      if (SteadyClock::now() - pause_began >= c_.limits.pause_timeout) break;
      // Looked at often: every moment between the callback's last block and this loop seeing it
      // is added to the wait for the words.
      if (drain_once(false) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!paused) {
      log::warn(kTarget, "Timed out waiting for the microphone callback to pause");
      c_.stream_failed->store(true, std::memory_order_release);
    }
    while (drain_once(false) > 0) {
    }
    collect_drops_always();
    resampler_->flush([this](std::span<const float> f) { handle_frame(f); });

    if (vad_mode_ != 0 && c_.detector) {
      std::lock_guard lock(*c_.detector->mutex);
      if (auto t = c_.detector->detector->withheld_tail()) {
        log::debug(kTarget,
                   "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                   "hangover_counter={}",
                   t->frames, t->frames * frame_length_ / 16, t->voiced, t->in_speech, t->onset_counter,
                   t->hangover_counter);
      }
    }
    if (dropped_total_ > 0)
      log::warn(kTarget, "Active recording completed after dropping {} microphone samples", dropped_total_);
    std::vector<float> samples = std::move(buffer_);
    buffer_ = {};
    if (paused) {
      state_->paused.store(false, std::memory_order_release);
      state_->pause_requested.store(false, std::memory_order_release);
    }
    s.reply_tx.send(std::move(samples));
    recording_ = false;
    return paused;
  }

  // Drops are counted into the recording at Stop even when the main loop's guard would skip them.
  void collect_drops_always() {
    bool was = recording_;
    recording_ = true;
    collect_drops();
    recording_ = was;
  }

  WorkerContext c_;
  std::shared_ptr<CaptureCallbackState> state_;
  std::unique_ptr<platform::audio::Stream> stream_;
  AudioRingConsumer consumer_;
  uint32_t rate_ = 0;
  size_t drain_chunk_ = 1;
  size_t frame_length_ = 480;
  std::unique_ptr<FrameResampler> resampler_;
  std::unique_ptr<AudioVisualizer> visualizer_;
  std::vector<float> buffer_;
  bool recording_ = false;
  uint8_t vad_mode_ = 1;
  std::optional<Channel<Unit>::Sender> first_samples_tx_;
  std::optional<SteadyClock::time_point> start_time_;
  std::optional<SteadyClock::time_point> asked_at_;
  std::optional<SteadyClock::time_point> hold_until_;
  SteadyClock::time_point stream_start_;
  uint64_t dropped_total_ = 0;
  bool drop_logged_ = false;
  bool limit_logged_ = false;
  bool first_chunk_logged_ = false;
  bool stream_error_logged_ = false;
};

}  // namespace

size_t hung_microphone_closes() {
  return g_hung_closes.load(std::memory_order_acquire);
}

bool is_permission_denied(std::string_view error) {
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* needle : {"access is denied", "permission denied", "0x80070005"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

AudioRecorder::AudioRecorder(std::shared_ptr<platform::audio::Host> host, RecorderLimits limits)
    : host_(host ? std::move(host) : platform::audio::host()), limits_(limits) {}

AudioRecorder::~AudioRecorder() {
  close_recorder();
}

std::optional<OpenError> AudioRecorder::open(std::optional<RecorderDevice> device, bool for_recording) {
  if (worker_) {
    if (!stream_failed() && !worker_finished_->load(std::memory_order_acquire)) return std::nullopt;
    log::warn(kTarget, "Capture stream failed; rebuilding microphone stream");
    close_recorder();
  }
  finish_close();
  stream_failed_->store(false, std::memory_order_release);
  auto [cmd_tx, cmd_rx] = Channel<Cmd>::make();
  auto [init_tx, init_rx] = Channel<Status>::make();

  if (!device) {
    auto def = host_->default_input_device();
    if (!def) return OpenError{OpenErrorKind::not_found, "No input device found"};
    device = RecorderDevice{*def, true};
  }

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<WorkerEnd>();
  WorkerContext ctx{host_,           std::move(cmd_rx), std::move(init_tx), *device,
                    channel_choice_, config_cache_,     stream_failed_,     finished,
                    detector_,       level_cb_,         frame_cb_,          start_cb_,
                    claim_headset_,  limits_,           for_recording,      end};
  std::optional<std::thread> started =
      try_start_thread("the microphone", [ctx = std::move(ctx), finished, end]() mutable {
        Worker(std::move(ctx)).run();
        finished->store(true, std::memory_order_release);
        end->end();
      });
  if (!started)
    return OpenError{OpenErrorKind::other,
                     "The microphone could not be opened: the system refused a thread for it"};
  std::thread t = std::move(*started);

  std::optional<Status> init;
  auto status = init_rx.recv_for(limits_.open_timeout, init);
  if (status == Channel<Status>::RecvStatus::empty) {
    // A driver that never answers: the worker holds only shared state, so it may finish on its own.
    t.detach();  // checked thread
    stream_failed_->store(true, std::memory_order_release);
    return OpenError{OpenErrorKind::other,
                     "Failed to initialize microphone worker: the audio device did not answer within " +
                         std::to_string(limits_.open_timeout.count() / 1000) + " s"};
  }
  if (!init) {
    t.join();
    return OpenError{OpenErrorKind::other,
                     "Failed to initialize microphone worker: the worker ended without reporting"};
  }
  if (!*init) {
    t.join();
    const std::string& text = init->message();
    return OpenError{is_permission_denied(text) ? OpenErrorKind::permission_denied : OpenErrorKind::other,
                     text};
  }
  device_ = device;
  cmd_tx_ = std::move(cmd_tx);
  if (worker_ && worker_->joinable()) worker_->detach();
  worker_ = std::move(t);
  worker_finished_ = finished;
  worker_end_ = std::move(end);
  return std::nullopt;
}

Status AudioRecorder::start_recorder(Channel<Unit>::Sender first_samples_tx, uint8_t vad_mode,
                                     std::optional<SteadyClock::time_point> asked_at) {
  if (!cmd_tx_) return make_error("Recorder is not open");
  if (!cmd_tx_.send(cmd::Start{std::move(first_samples_tx), SteadyClock::now(), vad_mode, asked_at}))
    return make_error("sending on a closed channel");
  return {};
}

Result<std::vector<float>> AudioRecorder::stop_recorder() {
  if (!cmd_tx_) return make_error("Recorder is not open");
  auto [tx, rx] = Channel<std::vector<float>>::make();
  if (!cmd_tx_.send(cmd::Stop{std::move(tx)})) return make_error("sending on a closed channel");
  std::optional<std::vector<float>> samples;
  auto status = rx.recv_for(limits_.stop_timeout, samples);
  if (status == Channel<std::vector<float>>::RecvStatus::empty) {
    stream_failed_->store(true, std::memory_order_release);
    return make_error("the recorder did not return its samples within " +
                      std::to_string(limits_.stop_timeout.count() / 1000) + " s");
  }
  if (!samples) return make_error("receiving on a closed channel");
  return std::move(*samples);
}

void AudioRecorder::close_recorder() {
  begin_close();
  finish_close();
}

void AudioRecorder::begin_close() {
  if (cmd_tx_) {
    cmd_tx_.send(cmd::Shutdown{});
    cmd_tx_.reset();
  }
  if (worker_) {
    finish_close();
    closing_ = std::move(worker_);
    worker_.reset();
    closing_end_ = std::move(worker_end_);
  }
  device_.reset();
}

void AudioRecorder::finish_close() {
  if (!closing_) return;
  std::thread t = std::move(*closing_);
  closing_.reset();
  const std::shared_ptr<WorkerEnd> end = std::move(closing_end_);
  if (!t.joinable()) return;
  if (!end || end->wait_for(limits_.close_timeout) || !end->give_up()) {
    t.join();
    return;
  }
  // A device that takes one user at a time may refuse the next opening now; its error says so.
  log::error(kTarget,
             "The microphone '{}' did not close within {}: its driver or the sound server does not answer. "
             "Going on without waiting for it",
             end->device_text(), ns_text(limits_.close_timeout));
  // The process's end waits for it, within its own bound, rather than tearing down what it uses.
  auto left = std::make_shared<std::thread>(std::move(t));
  if (!try_start_tracked_thread("waiting for a microphone to close", [left] { left->join(); }))
    left->detach();  // checked thread
}

}  // namespace pravik::audio
