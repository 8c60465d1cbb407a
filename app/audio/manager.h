// AudioRecordingManager owns the microphone for the whole process: whether the input stream is
// open, the one recorder with its detector, the dictation recording state, the muting of system
// output and the choice of input device. It exists once and is shared by reference among the
// dictation actions, commands and short-lived threads.
//
// Lock order, outermost first: state, is_open, then mute_state or recorder; the device cache and
// mode are always taken alone; the muting work's lock comes before mute_state and after the rest. Counters
// invalidate earlier work instead of locks: stream_generation (pending delayed closes), cancel_epoch (a
// running stop), recording_counter (a readiness wait).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/audio/audio_context.h"
#include "app/audio/channel.h"
#include "app/audio/device_choice.h"
#include "app/audio/recorder.h"
#include "base/tracked_threads.h"

namespace pravik::audio {

enum class MicrophoneMode { always_on, on_demand };

struct RecordingState {
  enum class Kind { idle, recording, stopping };
  Kind kind = Kind::idle;
  std::string binding_id;
};

struct MuteState {
  bool applied = false;
  std::optional<bool> prev_muted;
};

// What a started recording hands back: the first-samples notifier and the recording number.
struct RecordingStart {
  Channel<Unit>::Receiver first_samples;
  uint64_t recording_number = 0;
};

// The detection mode of one dictation: 0 without detection when detection is off; 2 (the long
// hang-over) for a local model that streams, when no cloud speech stream was opened; else 1.
uint8_t choose_vad_mode(bool vad_enabled, bool cloud_stream_opened,
                        std::optional<bool> model_supports_streaming);

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  // Opens the stream at once in always-on mode; fails only then, when the stream cannot be opened.
  static Result<std::shared_ptr<AudioRecordingManager>> create(AudioContext ctx);
  // Like create(), but an always-on stream that cannot be opened is logged and reported through
  // "recording-error"; the manager is built with the stream closed (the program starts without a
  // microphone, and the next dictation tries again).
  static std::shared_ptr<AudioRecordingManager> create_tolerant(AudioContext ctx);
  ~AudioRecordingManager();

  Status start_microphone_stream();
  void stop_microphone_stream();
  // `asked_at`: when the user asked for the recording (the press), for the capture-delay log.
  Result<RecordingStart> try_start_recording(
      const std::string& binding_id, uint8_t vad_mode,
      std::optional<std::chrono::steady_clock::time_point> asked_at = std::nullopt);
  std::optional<std::vector<float>> finish_recording(const std::string& binding_id, uint64_t expected_token);
  uint64_t cancel_token() const { return cancel_epoch_.load(std::memory_order_acquire); }
  void cancel_recording();
  bool is_recording() const { return recording_active_.load(std::memory_order_acquire); }
  uint64_t current_recording_number() const { return recording_counter_.load(std::memory_order_acquire); }
  void schedule_lazy_close();
  Status ensure_vad();
  // Builds the recorder and settles the input configuration of the device the next opening would
  // use, so that opening finds both ready (start-up runs it on a worker).
  void prepare_microphone();

  // Output muting. The sound server's tool runs on the manager's muting thread, one call after
  // another in the order asked, so that neither the stop's unmute nor the start's mute waits for it:
  // apply_mute returns once its mute has run (it runs on the readiness wait), the other two at once.
  void apply_mute();
  void remove_mute();
  void restore_mute();

  // Setting changes.
  Status set_mode(MicrophoneMode mode);
  Status change_input_device();
  Status change_input_channel(std::optional<uint16_t> channel);
  Status change_vad_backend(VadBackend backend);
  void invalidate_device_cache();

  MicrophoneMode mode() const;
  bool is_open() const;
  RecordingState state() const;
  // The output's state once the muting work asked for so far has run.
  MuteState mute_state() const;
  const AudioContext& context() const { return ctx_; }
  // The recorder's channel choice (for tests and diagnostics).
  std::optional<uint16_t> recorder_channel_choice() const;
  bool has_recorder() const;
  // The input device the open stream records, if one is open.
  std::optional<platform::audio::DeviceId> recording_device() const;

 private:
  explicit AudioRecordingManager(AudioContext ctx);
  void init();
  // With is_open held. `for_recording`: a recording starts on the stream at once.
  Status start_stream_locked(bool for_recording = false);
  void stop_stream_locked();  // with is_open held
  void restore_mute_impl(bool log_line);
  struct MuteOp {
    bool mute = false;
    bool log_line = false;
    uint64_t seq = 0;
  };
  // With mute_mutex_ held: queues `op`; false when no muting thread takes it (the caller runs it).
  bool queue_mute_op_locked(MuteOp op);
  // Runs the queued muting work, in order, on the calling thread.
  void run_mute_ops() const;
  void run_mute_op(const MuteOp& op) const;
  void start_mute_worker();
  void mute_worker_body();
  void close_by_mode(const AudioSettings& settings);
  void close_idle_stream(uint64_t generation);

  AudioContext ctx_;
  mutable std::mutex state_mutex_;
  RecordingState state_;
  mutable std::mutex mode_mutex_;
  MicrophoneMode mode_ = MicrophoneMode::on_demand;
  mutable std::recursive_mutex recorder_mutex_;
  std::unique_ptr<AudioRecorder> recorder_;
  bool recorder_running_ = false;  // under recorder_mutex_
  mutable std::mutex open_mutex_;
  bool is_open_ = false;
  mutable std::mutex mute_mutex_;
  mutable MuteState mute_;    // what the tool did; changed by the muting work only
  bool mute_wanted_ = false;  // the mute asked for and not yet given back
  mutable std::deque<MuteOp> mute_ops_;
  uint64_t mute_ops_queued_ = 0;
  mutable uint64_t mute_ops_done_ = 0;
  bool mute_worker_running_ = false;
  bool mute_worker_stopping_ = false;
  mutable std::condition_variable mute_cv_;  // work queued, work done, the thread ended
  // Held by whichever thread runs the tool, so that its calls never overlap or reorder.
  mutable std::mutex mute_tool_mutex_;
  std::mutex mute_worker_start_mutex_;
  bool mute_worker_tried_ = false;  // under mute_worker_start_mutex_
  TrackedLoop mute_worker_;
  std::atomic<uint64_t> stream_generation_{0};
  std::atomic<uint64_t> cancel_epoch_{0};
  std::atomic<uint64_t> recording_counter_{0};
  std::atomic<bool> recording_active_{false};
  DeviceCache device_cache_;
  std::optional<VadBackend> built_backend_;
};

}  // namespace pravik::audio
