// The sources of a recording (the X screen through libavdevice's x11grab, PulseAudio sources through
// its pulse input, a camera through v4l2 or, for tests, a lavfi graph) and the writer of one take.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "recorder/media.h"

typedef struct pa_simple pa_simple;  // NOLINT(readability-identifier-naming): PulseAudio's own name

namespace recorder {

double steady_seconds();

// Reads one libavdevice input on its own thread and hands each decoded frame on with the steady
// time at which it arrived.
class Grabber {
 public:
  using FrameSink = std::function<void(const AVFrame&, double arrived)>;
  ~Grabber();
  pravik::Status open(const std::string& format, const std::string& url, AVDictionary** options,
                      AVMediaType type);
  // Fails when the system gives no thread for the reading.
  pravik::Status start(FrameSink sink);
  void stop();
  const AVCodecContext* decoder() const { return decoder_.get(); }
  // A failure on the reading thread, once it has ended.
  std::string failure() const;

 private:
  void run();
  InputPtr input_;
  CodecPtr decoder_;
  int stream_ = -1;
  FrameSink sink_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

// Reads one PulseAudio source (a microphone, or an output's monitor for system sound) as 48 kHz
// 16-bit stereo in 20 ms pieces, each handed on with the steady time its first sample was heard
// (SoundClock): within a run of delivery the pieces follow one another exactly.
class SoundGrabber {
 public:
  using Sink = std::function<void(const std::int16_t* samples, int count, double heard)>;
  ~SoundGrabber();
  // An empty source is the server's default.
  pravik::Status open(const std::string& source);
  pravik::Status start(Sink sink);
  void stop();

 private:
  void run();
  pa_simple* stream_ = nullptr;
  Sink sink_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

struct VideoShape {
  int width = 0, height = 0;  // of the video written: even numbers
  int fps = 30;
};

// One take file: H.264 picture and one AAC track per sound source, fragmented every second and
// flushed fragment by fragment.
class TakeWriter {
 public:
  pravik::Status open(const std::string& path, const VideoShape& shape, int sound_tracks);
  // The picture for frame number `index` (time index / fps). A frame number not above the last is
  // dropped and counted; frame numbers skipped because the grab fell behind repeat the last picture,
  // so the video keeps its frame rate.
  pravik::Status add_picture(const AVFrame& frame, std::int64_t index);
  // Interleaved 16-bit stereo samples at 48 kHz for track `track`.
  pravik::Status add_sound(int track, const std::int16_t* samples, int count);
  // The same, placed at sample `position` of the take: a gap before it is filled with silence; sound
  // placed over what is already written follows on after it, so none is dropped.
  pravik::Status add_sound_at(int track, const std::int16_t* samples, int count, std::int64_t position);
  // Fills any track that lags more than two seconds behind `seconds` with silence (a source that
  // sends nothing, such as the monitor of a quiet output).
  void pad_sound_to(double seconds);
  pravik::Status finish();
  // Seconds of picture written so far.
  double seconds() const;
  std::int64_t dropped() const { return dropped_; }
  bool is_open() const { return open_; }

 private:
  pravik::Status write_encoded(AVCodecContext* enc, AVStream* stream, AVFrame* frame);
  struct Track {
    CodecPtr encoder;
    AVStream* stream = nullptr;
    SwrPtr resampler;
    FifoPtr fifo;
    std::int64_t samples = 0;
  };
  OutputFile file_;
  VideoShape shape_;
  CodecPtr video_;
  AVStream* video_stream_ = nullptr;
  SwsPtr scaler_;
  int scaler_w_ = 0, scaler_h_ = 0, scaler_fmt_ = -1;
  FramePtr yuv_;
  std::vector<Track> tracks_;
  std::int64_t last_index_ = -1;
  std::int64_t dropped_ = 0;
  bool open_ = false;
};

}  // namespace recorder
