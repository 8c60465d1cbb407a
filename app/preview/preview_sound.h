// The preview's sound and the clock its picture follows. The edited recording's mixed sound (mono,
// render::kMixRate per second, the output's length) plays through the audio layer's default output.
// While an output runs, the clock is the number of sample frames the output has taken, so picture
// and sound stay together; when no output opens (no sound card), the monotonic clock times playback
// and nothing is heard. Every method but the output's callback runs on the main thread.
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

  // The position in output seconds.
  double position() const;
  bool playing() const { return playing_; }
  // An output stream is open and its frames time the playback.
  bool timed_by_output() const { return stream_ != nullptr; }

 private:
  void open_output();
  void fill(void* data, std::size_t samples);

  std::shared_ptr<platform::audio::Host> host_;
  Clock clock_;
  std::unique_ptr<platform::audio::Stream> stream_;
  bool outputTried_ = false;
  platform::audio::StreamConfig config_;

  bool playing_ = false;
  double base_ = 0;             // output seconds when the clock was last set
  std::int64_t startedUs_ = 0;  // monotonic clock at base_, without an output

  // Shared with the output's callback, which reads them together under the lock.
  mutable std::mutex soundLock_;
  std::shared_ptr<const std::vector<float>> sound_;
  double outputBase_ = 0;         // base_ as the callback sees it
  std::int64_t startFrame_ = 0;   // output frame at outputBase_
  std::int64_t framesTaken_ = 0;  // frames the output has taken, ever
  bool running_ = false;
};

}  // namespace pravik::preview
