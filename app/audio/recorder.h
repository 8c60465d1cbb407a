// AudioRecorder: turns the microphone into one list of 16 kHz mono float samples per dictation. It
// owns one worker thread that opens the input stream, drains the capture ring in 50 ms chunks,
// meters levels, converts to 16 kHz frames and passes them through voice-activity detection. The
// stream stays open between dictations; a dictation is bracketed by Start and Stop commands. All
// calls on one recorder are serialised by its owner (the recording manager).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/audio/channel.h"
#include "app/audio/input_stream.h"
#include "app/audio/vad/vad.h"
#include "app/audio/visualizer.h"
#include "base/result.h"
#include "platform/audio/audio_host.h"

namespace pravik::audio {

struct RecorderDevice {
  platform::audio::DeviceId id = 0;
  bool is_default = false;
};

enum class OpenErrorKind { not_found, permission_denied, other };
struct OpenError {
  OpenErrorKind kind = OpenErrorKind::other;
  std::string message;
};

// True when the lower-cased text contains "access is denied", "permission denied" or "0x80070005".
bool is_permission_denied(std::string_view error);

// The detector with the lengths the worker needs; the mutex is shared with the detector's owner.
struct DetectorSlot {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<audio::vad::VoiceActivityDetector> detector;
  size_t frame_length = 480;
  uint32_t hangover_frames_1 = 15;
  uint32_t hangover_frames_2 = 55;
};

using FrameCallback = std::function<void(std::span<const float>)>;

namespace cmd {
struct Start {
  Channel<Unit>::Sender first_samples_tx;
  std::chrono::steady_clock::time_point sent_at;
  uint8_t vad_mode = 1;
  // When the user asked for the recording (the press), for the log of how soon capture began.
  std::optional<std::chrono::steady_clock::time_point> asked_at;
};
struct Stop {
  Channel<std::vector<float>>::Sender reply_tx;
};
struct Shutdown {};
}  // namespace cmd
using Cmd = std::variant<cmd::Start, cmd::Stop, cmd::Shutdown>;

struct RecorderLimits {
  // Kept audio beyond this is not added to the recording (a forgotten toggle would otherwise grow
  // without bound); 0 means no limit.
  uint64_t max_recording_samples = 16000ull * 60 * 60;
  // How long open() waits for the worker to report its stream, and stop_recorder() for the samples.
  std::chrono::milliseconds open_timeout{10000};
  std::chrono::milliseconds stop_timeout{10000};
  // How long Stop waits for the capture callback to acknowledge the pause.
  std::chrono::milliseconds pause_timeout{2000};
  // How long a new opening, or the recorder's end, waits for the last stream's close. A close still
  // under way then (a driver or sound server that stopped answering) is left to end on its own.
  std::chrono::milliseconds close_timeout{3000};
};

// How many microphone closes that outlasted their wait are still under way in this process.
size_t hung_microphone_closes();

struct WorkerEnd;

class AudioRecorder {
 public:
  explicit AudioRecorder(std::shared_ptr<platform::audio::Host> host = nullptr, RecorderLimits limits = {});
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  void set_channel_choice(std::optional<uint16_t> channel) { channel_choice_ = channel; }
  std::optional<uint16_t> channel_choice() const { return channel_choice_; }
  void set_detector(DetectorSlot slot) { detector_ = std::move(slot); }
  const std::optional<DetectorSlot>& detector() const { return detector_; }
  void set_level_callback(LevelCallback cb) { level_cb_ = std::move(cb); }
  void set_frame_callback(FrameCallback cb) { frame_cb_ = std::move(cb); }
  // Called on the worker at every Start (the overlay's session counter hangs here).
  void set_start_callback(std::function<void()> cb) { start_cb_ = std::move(cb); }
  // Whether each worker claims a headset's output while its microphone is open.
  void set_claim_headset(bool claim) { claim_headset_ = claim; }

  // Opens the stream on `device`, or on the system default input device. Does nothing while a
  // healthy worker runs (also for another device). Answers the error, if any. With
  // `for_recording`, a Start follows at once: the worker keeps what the new stream captures until
  // then (for at most a second) instead of throwing it away, so the recording begins with the
  // stream's first sample.
  std::optional<OpenError> open(std::optional<RecorderDevice> device, bool for_recording = false);
  Status start_recorder(Channel<Unit>::Sender first_samples_tx, uint8_t vad_mode,
                        std::optional<std::chrono::steady_clock::time_point> asked_at = std::nullopt);
  Result<std::vector<float>> stop_recorder();
  // Ends the worker and closes its stream, waiting for both.
  void close_recorder();
  // Ends the worker without waiting: its stream closes on the worker's own thread while the
  // caller goes on (the samples of the last recording were handed over already). open() and
  // close_recorder() wait for a close still under way first, so two streams of one recorder are
  // never open at once and the device is free again before it is opened anew; a close that has
  // not ended within close_timeout is logged and no longer waited for.
  void begin_close();

  bool is_open() const { return static_cast<bool>(cmd_tx_); }
  bool stream_failed() const { return stream_failed_->load(std::memory_order_acquire); }
  bool worker_finished() const { return worker_ && worker_finished_->load(std::memory_order_acquire); }
  bool has_worker() const { return worker_.has_value(); }
  std::optional<RecorderDevice> device() const { return device_; }
  std::shared_ptr<PreferredConfigCache> config_cache() const { return config_cache_; }
  platform::audio::Host& host() const { return *host_; }

 private:
  // Waits for the close begun by begin_close(), if one is under way, for at most close_timeout.
  void finish_close();

  std::shared_ptr<platform::audio::Host> host_;
  RecorderLimits limits_;
  std::optional<uint16_t> channel_choice_;
  Channel<Cmd>::Sender cmd_tx_;
  std::optional<RecorderDevice> device_;
  std::shared_ptr<PreferredConfigCache> config_cache_ = std::make_shared<PreferredConfigCache>();
  std::shared_ptr<std::atomic<bool>> stream_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> worker_finished_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> worker_;
  std::shared_ptr<WorkerEnd> worker_end_;
  std::optional<std::thread> closing_;  // a worker told to end whose stream may still be closing
  std::shared_ptr<WorkerEnd> closing_end_;
  std::optional<DetectorSlot> detector_;
  LevelCallback level_cb_;
  FrameCallback frame_cb_;
  std::function<void()> start_cb_;
  bool claim_headset_ = true;
};

}  // namespace pravik::audio
