// The recording manager: stream opening and closing, recordings, cancels, delayed closes, muting and
// the microphone setting changes. Log target "vakro_app_lib::managers::audio".
#include "app/audio/manager.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "app/audio/create_vad.h"
#include "app/audio/input_stream.h"
#include "app/audio/timing.h"
#include "app/audio/visualizer.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"managers::audio">;
using Clock = std::chrono::steady_clock;

std::string opt_bool(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

std::string ns_text(Clock::duration d) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
}  // namespace

uint8_t choose_vad_mode(bool vad_enabled, bool cloud_stream_opened,
                        std::optional<bool> model_supports_streaming) {
  if (!vad_enabled) return 0;
  if (!cloud_stream_opened && model_supports_streaming.value_or(false)) return 2;
  return 1;
}

AudioRecordingManager::AudioRecordingManager(AudioContext ctx) : ctx_(std::move(ctx)) {
  if (!ctx_.settings.load) ctx_.settings = memory_settings();
  if (!ctx_.host) ctx_.host = platform::audio::host();
}

AudioRecordingManager::~AudioRecordingManager() {
  if (ctx_.events) set_silent_mic_reporter(nullptr);
  // Never leave the user's output muted behind us: the muting thread runs what is queued, this
  // unmute included, before it ends.
  {
    std::lock_guard ml(mute_mutex_);
    if (mute_wanted_) {
      mute_wanted_ = false;
      (void)queue_mute_op_locked(MuteOp{false, false, 0});
    }
    mute_worker_stopping_ = true;
    mute_cv_.notify_all();
  }
  mute_worker_.wait();
  run_mute_ops();
  std::lock_guard lock(recorder_mutex_);
  if (recorder_) recorder_->close_recorder();
}

void AudioRecordingManager::init() {
  if (ctx_.mute_marker && ctx_.muter) {
    std::error_code ec;
    if (std::filesystem::exists(*ctx_.mute_marker, ec)) {
      log::info(kTarget, "The output was left muted by a dictation that did not finish; giving it back");
      if (auto st = ctx_.muter->set_muted(false); !st)
        log::warn(kTarget, "Could not unmute the output: {}", st.message());
      std::filesystem::remove(*ctx_.mute_marker, ec);
    }
  }
  if (ctx_.events) {
    auto events = ctx_.events;
    set_silent_mic_reporter([events](bool silent) {
      events(commands::page_event<commands::ev::MicSilent>(silent), "recording_overlay");
    });
  }
}

Result<std::shared_ptr<AudioRecordingManager>> AudioRecordingManager::create(AudioContext ctx) {
  std::shared_ptr<AudioRecordingManager> m(new AudioRecordingManager(std::move(ctx)));
  m->init();
  auto settings = m->ctx_.settings.load();
  m->mode_ = settings.always_on_microphone ? MicrophoneMode::always_on : MicrophoneMode::on_demand;
  if (m->mode_ == MicrophoneMode::always_on) {
    if (auto st = m->start_microphone_stream(); !st) return st.error();
  }
  return m;
}

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create_tolerant(AudioContext ctx) {
  std::shared_ptr<AudioRecordingManager> m(new AudioRecordingManager(std::move(ctx)));
  m->init();
  auto settings = m->ctx_.settings.load();
  m->mode_ = settings.always_on_microphone ? MicrophoneMode::always_on : MicrophoneMode::on_demand;
  if (m->mode_ == MicrophoneMode::always_on) {
    if (auto st = m->start_microphone_stream(); !st) {
      log::error(kTarget,
                 "The always-on microphone could not be opened ({}); starting without it, the next dictation "
                 "tries again",
                 st.message());
      m->ctx_.emit<commands::ev::RecordingFailed>("", st.message());
    }
  }
  return m;
}

MicrophoneMode AudioRecordingManager::mode() const {
  std::lock_guard l(mode_mutex_);
  return mode_;
}
bool AudioRecordingManager::is_open() const {
  std::lock_guard l(open_mutex_);
  return is_open_;
}
RecordingState AudioRecordingManager::state() const {
  std::lock_guard l(state_mutex_);
  return state_;
}
MuteState AudioRecordingManager::mute_state() const {
  {
    std::unique_lock l(mute_mutex_);
    mute_cv_.wait(l, [&] { return mute_ops_done_ == mute_ops_queued_ || !mute_worker_running_; });
  }
  run_mute_ops();  // what no thread took
  std::lock_guard l(mute_mutex_);
  return mute_;
}
std::optional<uint16_t> AudioRecordingManager::recorder_channel_choice() const {
  std::lock_guard l(recorder_mutex_);
  return recorder_ ? recorder_->channel_choice() : std::nullopt;
}
std::optional<platform::audio::DeviceId> AudioRecordingManager::recording_device() const {
  std::lock_guard l(recorder_mutex_);
  if (!recorder_) return std::nullopt;
  auto d = recorder_->device();
  return d ? std::optional(d->id) : std::nullopt;
}
bool AudioRecordingManager::has_recorder() const {
  std::lock_guard l(recorder_mutex_);
  return recorder_ != nullptr;
}

void AudioRecordingManager::invalidate_device_cache() {
  std::lock_guard l(device_cache_.mutex);
  device_cache_.entry.reset();
}

Status AudioRecordingManager::ensure_vad() {
  std::lock_guard lock(recorder_mutex_);
  if (recorder_) return {};
  auto s = ctx_.settings.load();
  auto r = create_vad(s.vad_backend, ctx_, s.selected_channel.has_value(), s.selected_channel.value_or(0));
  if (!r) return r.error();
  recorder_ = std::move(*r);
  built_backend_ = s.vad_backend;
  return {};
}

void AudioRecordingManager::prepare_microphone() {
  if (Status st = ensure_vad(); !st) {
    log::warn(kTarget, "The voice detector could not be loaded: {}", st.message());
    return;
  }
  auto& host = ctx_.audio_host();
  auto resolved = resolve_input_device(device_cache_, ctx_.settings.load(), host, ctx_.lid_closed);
  std::optional<platform::audio::DeviceId> device;
  if (resolved.device)
    device = resolved.device->id;
  else if (auto d = host.default_input_device())
    device = *d;
  if (!device) return;
  auto name = host.device_name(*device);
  if (!name || name->empty()) return;
  std::shared_ptr<PreferredConfigCache> cache;
  {
    std::lock_guard rl(recorder_mutex_);
    if (!recorder_) return;
    cache = recorder_->config_cache();
  }
  {
    std::lock_guard l(cache->mutex);
    if (cache->entry && cache->entry->name == *name && cache->entry->device == *device) return;
  }
  // Where the layer probes the device for its formats (ALSA), this is the slow part of a first opening.
  auto config = fetch_preferred_config(host, *device);
  if (!config) return;
  std::lock_guard l(cache->mutex);
  cache->entry = PreferredConfigCache::Entry{*name, *device, *config};
}

Status AudioRecordingManager::start_microphone_stream() {
  std::lock_guard lock(open_mutex_);
  return start_stream_locked();
}

Status AudioRecordingManager::start_stream_locked(bool for_recording) {
  if (is_open_) {
    bool dead = false;
    {
      std::lock_guard rl(recorder_mutex_);
      dead = recorder_ && (recorder_->stream_failed() || recorder_->worker_finished());
    }
    if (!dead) {
      log::trace(kTarget, "Microphone stream already active");
      return {};
    }
    log::warn(kTarget, "Microphone stream is no longer running (device disconnected?); reopening");
    restore_mute_impl(false);
    {
      std::lock_guard rl(recorder_mutex_);
      if (recorder_) recorder_->close_recorder();
      recorder_running_ = false;
    }
    is_open_ = false;
    invalidate_device_cache();
  }
  const auto t_start = Clock::now();
  restore_mute_impl(false);

  auto settings = ctx_.settings.load();
  auto t0 = Clock::now();
  auto resolved = resolve_input_device(device_cache_, settings, ctx_.audio_host(), ctx_.lid_closed);
  const auto d_resolve = Clock::now() - t0;

  t0 = Clock::now();
  if (auto st = ensure_vad(); !st) return st;
  const auto d_vad = Clock::now() - t0;

  {
    std::lock_guard rl(recorder_mutex_);
    t0 = Clock::now();
    if (recorder_) {
      auto e1 = recorder_->open(resolved.device, for_recording);
      if (e1) {
        log::warn(kTarget, "Recorder open failed ({}); re-resolving device and retrying once", e1->message);
        invalidate_device_cache();
        resolved = resolve_input_device(device_cache_, settings, ctx_.audio_host(), ctx_.lid_closed);
        auto e2 = recorder_->open(resolved.device, for_recording);
        if (e2) return make_error("Failed to open recorder: " + e2->message);
      }
    }
    log::debug(kTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}", ns_text(d_resolve),
               ns_text(d_vad), ns_text(Clock::now() - t0));
  }
  is_open_ = true;

  if (resolved.missing_name) {
    // The choice is kept: a microphone unplugged for a moment must not erase it. This session falls
    // back to the system default until the microphone is back.
    log::info(kTarget,
              "The selected microphone '{}' is not connected; using the system default until it is back",
              *resolved.missing_name);
  }
  log::info(kTarget, "Microphone stream initialized in {}", ns_text(Clock::now() - t_start));
  return {};
}

void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard lock(open_mutex_);
  stop_stream_locked();
}

void AudioRecordingManager::stop_stream_locked() {
  if (!is_open_) return;
  restore_mute_impl(false);
  {
    std::lock_guard rl(recorder_mutex_);
    if (recorder_) {
      if (recorder_running_) {
        (void)recorder_->stop_recorder();
        recorder_running_ = false;
      }
      // The stream closes on the recorder's own thread; the next opening waits for it, so the
      // words need not.
      recorder_->begin_close();
    }
  }
  is_open_ = false;
  log::debug(kTarget, "Microphone stream stopped");
}

Result<RecordingStart> AudioRecordingManager::try_start_recording(const std::string& binding_id,
                                                                  uint8_t vad_mode,
                                                                  std::optional<Clock::time_point> asked_at) {
  const auto entered = Clock::now();
  std::lock_guard sl(state_mutex_);
  if (state_.kind != RecordingState::Kind::idle) return make_error("Already recording");
  stream_generation_.fetch_add(1, std::memory_order_acq_rel);

  Status opened;
  {
    std::lock_guard lock(open_mutex_);
    opened = start_stream_locked(true);
  }
  if (auto st = opened; !st) {
    log::error(kTarget, "Failed to open microphone stream: {}", st.message());
    ctx_.emit<commands::ev::RecordingFailed>("", st.message());
    return st.error();
  }

  std::optional<std::string> failure;
  std::optional<RecordingStart> started;
  {
    std::lock_guard rl(recorder_mutex_);
    if (!recorder_) {
      failure = "Recorder not available";
    } else {
      auto [tx, rx] = Channel<Unit>::make();
      if (auto st = recorder_->start_recorder(std::move(tx), vad_mode, asked_at.value_or(entered)); !st) {
        failure = "Failed to start recorder: " + st.message();
      } else {
        const uint64_t number = recording_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
        recorder_running_ = true;
        state_ = RecordingState{RecordingState::Kind::recording, binding_id};
        recording_active_.store(true, std::memory_order_release);
        log::debug(kTarget, "Recording requested for binding {}", binding_id);
        started = RecordingStart{std::move(rx), number};
      }
    }
  }
  if (started) return std::move(*started);
  // A start that fails after the stream opened must not leave an on-demand microphone open.
  if (mode() == MicrophoneMode::on_demand) stop_microphone_stream();
  ctx_.emit<commands::ev::RecordingFailed>("", *failure);
  return make_error(*failure);
}

void AudioRecordingManager::close_by_mode(const AudioSettings& settings) {
  if (mode() == MicrophoneMode::on_demand) {
    if (settings.lazy_stream_close)
      schedule_lazy_close();
    else
      stop_microphone_stream();
  }
}

std::optional<std::vector<float>> AudioRecordingManager::finish_recording(const std::string& binding_id,
                                                                          uint64_t expected_token) {
  {
    std::lock_guard sl(state_mutex_);
    // A stop for another binding leaves the running recording (and its readiness wait) alone.
    if (state_.kind != RecordingState::Kind::recording || state_.binding_id != binding_id)
      return std::nullopt;
    recording_counter_.fetch_add(1, std::memory_order_acq_rel);
    state_.kind = RecordingState::Kind::stopping;
    recording_active_.store(true, std::memory_order_release);
  }
  auto settings = ctx_.settings.load();
  if (settings.extra_recording_buffer_ms > 0) {
    log::debug(kTarget, "Extra recording buffer: sleeping {}ms before stopping",
               settings.extra_recording_buffer_ms);
    const auto until = Clock::now() + std::chrono::milliseconds(settings.extra_recording_buffer_ms);
    while (Clock::now() < until) {
      if (cancel_epoch_.load(std::memory_order_acquire) != expected_token) {
        log::debug(kTarget, "Recording stop cancelled during extra buffer");
        break;
      }
      auto left = until - Clock::now();
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(25)));
    }
  }
  std::vector<float> samples;
  {
    std::lock_guard rl(recorder_mutex_);
    if (!recorder_) {
      log::error(kTarget, "Recorder not available");
    } else if (auto r = recorder_->stop_recorder(); !r) {
      log::error(kTarget, "stop() failed: {}", r.message());
    } else {
      samples = std::move(*r);
    }
    recorder_running_ = false;
  }
  // The stop action gives the output back before this runs; doing it here too keeps a dictation
  // that ends any other way from leaving the output muted.
  remove_mute();
  close_by_mode(settings);
  {
    std::lock_guard sl(state_mutex_);
    state_ = RecordingState{};
    recording_active_.store(false, std::memory_order_release);
  }
  if (cancel_epoch_.load(std::memory_order_acquire) != expected_token) {
    log::debug(kTarget, "Recording stop cancelled; discarding captured samples");
    return std::nullopt;
  }
  if (!samples.empty() && samples.size() < 16000) samples.resize(20000, 0.0f);
  return samples;
}

void AudioRecordingManager::cancel_recording() {
  recording_counter_.fetch_add(1, std::memory_order_acq_rel);
  cancel_epoch_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard sl(state_mutex_);
    if (state_.kind == RecordingState::Kind::idle) return;
    if (state_.kind == RecordingState::Kind::stopping) {
      log::debug(kTarget, "Cancellation requested while recording is stopping");
      return;
    }
    state_.kind = RecordingState::Kind::stopping;
    recording_active_.store(true, std::memory_order_release);
  }
  {
    std::lock_guard rl(recorder_mutex_);
    if (recorder_) (void)recorder_->stop_recorder();
    recorder_running_ = false;
  }
  // A cancelled dictation gives the output back at once, whatever the microphone mode.
  remove_mute();
  close_by_mode(ctx_.settings.load());
  std::lock_guard sl(state_mutex_);
  state_ = RecordingState{};
  recording_active_.store(false, std::memory_order_release);
}

void AudioRecordingManager::schedule_lazy_close() {
  const uint64_t g = stream_generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
  const auto delay = ctx_.lazy_close_delay;
  // Without a thread the stream stays open until the next recording ends.
  (void)try_detach_thread("closing the idle microphone", [weak, g, delay] {
    std::this_thread::sleep_for(delay);
    if (auto m = weak.lock()) m->close_idle_stream(g);
  });
}

void AudioRecordingManager::close_idle_stream(uint64_t generation) {
  std::lock_guard sl(state_mutex_);
  if (stream_generation_.load(std::memory_order_acquire) == generation &&
      state_.kind == RecordingState::Kind::idle) {
    log::info(kTarget, "Closing idle microphone stream after {}",
              ns_text(std::chrono::duration_cast<Clock::duration>(ctx_.lazy_close_delay)));
    stop_microphone_stream();
  }
}

// ---- Output muting
//
// The state asked for (mute_wanted_) changes at once under mute_mutex_; the tool runs later, on the
// muting thread, in the order asked: a quick second dictation's mute always comes after the first
// one's unmute. mute_ records what the tool did, and decides what the unmute does.

void AudioRecordingManager::start_mute_worker() {
  std::lock_guard sl(mute_worker_start_mutex_);
  if (mute_worker_tried_) return;
  mute_worker_tried_ = true;
  {
    std::lock_guard ml(mute_mutex_);
    if (mute_worker_stopping_) return;
    mute_worker_running_ = true;
  }
  // At the process's end the output is given back before the thread ends, as at the manager's.
  const bool made = mute_worker_.start(
      "muting the output", [this] { mute_worker_body(); },
      [this] {
        std::lock_guard ml(mute_mutex_);
        if (mute_wanted_) {
          mute_wanted_ = false;
          mute_ops_.push_back(MuteOp{false, false, ++mute_ops_queued_});
        }
        mute_worker_stopping_ = true;
        mute_cv_.notify_all();
      });
  if (!made) {
    // The tool then runs on the threads that ask for it, as it did before there was a thread.
    std::lock_guard ml(mute_mutex_);
    mute_worker_running_ = false;
    mute_cv_.notify_all();
  }
}

void AudioRecordingManager::mute_worker_body() {
  for (;;) {
    {
      std::unique_lock l(mute_mutex_);
      mute_cv_.wait(l, [&] { return !mute_ops_.empty() || mute_worker_stopping_; });
      if (mute_ops_.empty()) {
        mute_worker_running_ = false;
        mute_cv_.notify_all();
        return;
      }
    }
    run_mute_ops();
  }
}

bool AudioRecordingManager::queue_mute_op_locked(MuteOp op) {
  op.seq = ++mute_ops_queued_;
  mute_ops_.push_back(op);
  mute_cv_.notify_all();
  return mute_worker_running_;
}

void AudioRecordingManager::run_mute_ops() const {
  std::lock_guard tl(mute_tool_mutex_);
  for (;;) {
    MuteOp op;
    {
      std::lock_guard ml(mute_mutex_);
      if (mute_ops_.empty()) return;
      op = mute_ops_.front();
      mute_ops_.pop_front();
    }
    run_mute_op(op);
    std::lock_guard ml(mute_mutex_);
    mute_ops_done_ = op.seq;
    mute_cv_.notify_all();
  }
}

void AudioRecordingManager::run_mute_op(const MuteOp& op) const {
  if (op.mute) {
    if (!ctx_.muter || !ctx_.muter->available()) {
      log::warn(kTarget,
                "Muting the output while recording is unavailable: no sound server tool (wpctl or pactl) was "
                "found");
      return;
    }
    const std::optional<bool> prev = ctx_.muter->query_muted();
    {
      std::lock_guard ml(mute_mutex_);
      mute_.prev_muted = prev;
    }
    if (!prev) {
      // Without the previous state the end of the dictation could lift the user's own mute.
      log::warn(kTarget, "The output's mute state cannot be read; not muting it for this dictation");
      return;
    }
    // Written before the mute, so that a crash at any moment after it leaves the marker behind.
    const bool marked = ctx_.mute_marker && !*prev;
    if (marked) std::ofstream(*ctx_.mute_marker) << "muted while recording\n";
    if (auto st = ctx_.muter->set_muted(true); !st) {
      log::warn(kTarget, "Could not mute the output: {}", st.message());
      if (marked) {
        std::error_code ec;
        std::filesystem::remove(*ctx_.mute_marker, ec);
      }
      return;
    }
    {
      std::lock_guard ml(mute_mutex_);
      mute_.applied = true;
    }
    log::debug(kTarget, "Mute applied (prev_muted={})", opt_bool(prev));
    return;
  }
  std::optional<bool> prev;
  {
    std::lock_guard ml(mute_mutex_);
    if (!mute_.applied) return;
    prev = mute_.prev_muted;
  }
  if (prev != std::optional<bool>(true) && ctx_.muter) {
    if (auto st = ctx_.muter->set_muted(false); !st)
      log::warn(kTarget, "Could not unmute the output: {}", st.message());
  }
  {
    std::lock_guard ml(mute_mutex_);
    mute_.applied = false;
  }
  // Removed only once the output is given back.
  if (ctx_.mute_marker) {
    std::error_code ec;
    std::filesystem::remove(*ctx_.mute_marker, ec);
  }
  if (op.log_line) log::debug(kTarget, "Mute removed (restored prev_muted={})", opt_bool(prev));
}

void AudioRecordingManager::apply_mute() {
  start_mute_worker();
  uint64_t seq = 0;
  bool taken = false;
  {
    std::lock_guard ol(open_mutex_);
    std::lock_guard ml(mute_mutex_);
    if (mute_wanted_ || !is_open_ || mute_worker_stopping_) return;
    mute_wanted_ = true;
    taken = queue_mute_op_locked(MuteOp{true, false, 0});
    seq = mute_ops_queued_;
  }
  // Neither lock is held while the tool runs: a stop or a new opening need not wait for it.
  if (taken) {
    std::unique_lock l(mute_mutex_);
    mute_cv_.wait(l, [&] { return mute_ops_done_ >= seq || !mute_worker_running_; });
    if (mute_ops_done_ >= seq) return;
  }
  run_mute_ops();  // no thread took it, or the thread ended first
}

void AudioRecordingManager::restore_mute_impl(bool log_line) {
  bool taken = false;
  {
    std::lock_guard ml(mute_mutex_);
    if (!mute_wanted_) return;
    mute_wanted_ = false;
    taken = queue_mute_op_locked(MuteOp{false, log_line, 0});
  }
  if (!taken) run_mute_ops();
}

void AudioRecordingManager::remove_mute() {
  restore_mute_impl(true);
}
void AudioRecordingManager::restore_mute() {
  restore_mute_impl(false);
}

// ---- Setting changes

Status AudioRecordingManager::set_mode(MicrophoneMode mode) {
  const MicrophoneMode current = this->mode();
  if (current == MicrophoneMode::on_demand && mode == MicrophoneMode::always_on) {
    stream_generation_.fetch_add(1, std::memory_order_acq_rel);
    if (auto st = start_microphone_stream(); !st) return st;
  } else if (current == MicrophoneMode::always_on && mode == MicrophoneMode::on_demand) {
    std::unique_lock sl(state_mutex_);
    if (state_.kind == RecordingState::Kind::idle) {
      sl.unlock();
      stream_generation_.fetch_add(1, std::memory_order_acq_rel);
      stop_microphone_stream();
    }
  }
  std::lock_guard l(mode_mutex_);
  mode_ = mode;
  return {};
}

Status AudioRecordingManager::change_input_device() {
  std::lock_guard sl(state_mutex_);
  if (state_.kind != RecordingState::Kind::idle)
    return make_error("Cannot change the input device while recording");
  invalidate_device_cache();
  if (is_open()) {
    stream_generation_.fetch_add(1, std::memory_order_acq_rel);
    stop_microphone_stream();
    return start_microphone_stream();
  }
  return {};
}

Status AudioRecordingManager::change_input_channel(std::optional<uint16_t> channel) {
  std::lock_guard sl(state_mutex_);
  if (state_.kind != RecordingState::Kind::idle)
    return make_error("Cannot change the input channel while recording");
  const auto old_choice = ctx_.settings.load().selected_channel;
  const bool was_open = is_open();
  if (was_open) {
    stream_generation_.fetch_add(1, std::memory_order_acq_rel);
    stop_microphone_stream();
  }
  {
    std::lock_guard rl(recorder_mutex_);
    if (recorder_) recorder_->set_channel_choice(channel);
  }
  if (was_open) {
    if (auto st = start_microphone_stream(); !st) {
      std::lock_guard rl(recorder_mutex_);
      if (recorder_) recorder_->set_channel_choice(old_choice);
      return st;
    }
  }
  return {};
}

Status AudioRecordingManager::change_vad_backend(VadBackend backend) {
  std::lock_guard sl(state_mutex_);
  if (state_.kind != RecordingState::Kind::idle)
    return make_error("Cannot change the VAD backend while recording");
  auto settings = ctx_.settings.load();
  auto fresh =
      create_vad(backend, ctx_, settings.selected_channel.has_value(), settings.selected_channel.value_or(0));
  if (!fresh) return fresh.error();
  const bool was_open = is_open();
  stream_generation_.fetch_add(1, std::memory_order_acq_rel);
  if (!was_open) {
    std::lock_guard rl(recorder_mutex_);
    recorder_ = std::move(*fresh);
    built_backend_ = backend;
  } else {
    stop_microphone_stream();
    std::unique_ptr<AudioRecorder> old;
    {
      std::lock_guard rl(recorder_mutex_);
      old = std::move(recorder_);
      // The new recorder opens the same device: the old stream's close must be over first.
      if (old) old->close_recorder();
      recorder_ = std::move(*fresh);
    }
    if (auto st = start_microphone_stream(); !st) {
      {
        std::lock_guard rl(recorder_mutex_);
        if (recorder_) recorder_->close_recorder();
        recorder_ = std::move(old);
      }
      if (auto again = start_microphone_stream(); !again)
        log::error(kTarget, "Failed to restore microphone stream after VAD backend change failed: {}",
                   again.message());
      return make_error("Failed to reopen microphone with " + std::string(vad_backend_display_name(backend)) +
                        " VAD: " + st.message());
    }
    built_backend_ = backend;
  }
  log::info(kTarget, "VAD backend changed to {}", vad_backend_display_name(backend));
  return {};
}

}  // namespace pravik::audio
