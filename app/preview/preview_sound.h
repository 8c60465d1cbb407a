// The preview's sound and the clock its picture follows. The edited recording's mixed sound (mono,
// render::kMixRate per second, the output's length) plays through the audio layer's default output.
// While an output runs, the clock is the number of sample frames the output has taken, so picture
// and sound stay together; when no output opens (no sound card), the monotonic clock times playback
// and nothing is heard. An output that reports an error or takes no frames for half a second (its
// sound server gone, a hung device) hands the clock to the monotonic one from where the sound got
// to, so the picture plays on to its end. Every method but the output's callbacks runs on the main
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/audio_host.h"

namespace pravik::preview {

class PreviewSound {
 public:
  using Clock = std::function<std::int64_t()>;  // microseconds, monotonic

  // `host` may be null: then the monotonic clock alone times playback.
  explicit PreviewSound(std::shared_ptr<platform::audio::Host> host, Clock clock = {});
  ~PreviewSound();
  PreviewSound(const PreviewSound&) = delete;
  PreviewSound& operator=(const PreviewSound&) = delete;

  // Replaces the sound (a new mix after a change of levels or pieces); the position is kept.
  // Null plays silence.
  void set_sound(std::shared_ptr<const std::vector<float>> samples);
  // Starts at output seconds `at`; the output is opened on the first play.
  void play(double at);
  // Stops where it is and keeps the position.
  void pause();
  // Moves to output seconds `at`, playing on when it was playing.
  void seek(double at);

  // The position in output seconds. Reading it is what notices an output that stopped.
  double position() const;
  bool playing() const { return playing_; }
  // An output stream is open and its frames time the playback.
  bool timed_by_output() const { return stream_ != nullptr && !byClock_; }

  // How long an output may take no frames, while playing, before the monotonic clock takes over.
  static constexpr std::int64_t kStalledUs = 500'000;

 private:
  void open_output();
  void fill(void* data, std::size_t samples);

  std::shared_ptr<platform::audio::Host> host_;
  Clock clock_;
  std::unique_ptr<platform::audio::Stream> stream_;
  bool outputTried_ = false;
  platform::audio::StreamConfig config_;

  bool playing_ = false;
  // Set again by position() when an output stops, hence mutable.
  mutable double base_ = 0;                // output seconds when the clock was last set
  mutable std::int64_t startedUs_ = 0;     // monotonic clock at base_, when no output times playback
  mutable bool byClock_ = false;           // this play went on by the monotonic clock: the output stopped
  mutable std::int64_t seenFrames_ = 0;    // frames taken since the play began, as last read
  mutable std::int64_t seenUs_ = 0;        // monotonic clock when seenFrames_ last grew
  std::atomic<bool> outputFailed_{false};  // the output's error callback ran

  // Shared with the output's callback, which reads them together under the lock.
  mutable std::mutex soundLock_;
  std::shared_ptr<const std::vector<float>> sound_;
  double outputBase_ = 0;         // base_ as the callback sees it
  std::int64_t startFrame_ = 0;   // output frame at outputBase_
  std::int64_t framesTaken_ = 0;  // frames the output has taken, ever
  bool running_ = false;
};

}  // namespace pravik::preview
