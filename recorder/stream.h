// The picture of a PipeWire video stream (what a Wayland desktop's screen-cast portal hands out: a
// connection to its PipeWire daemon and the number of the stream's node). The stream sends a picture
// only when the screen changes; the grabber hands the latest one on at the recording's own rate, as
// the X11 grab does, so a still screen still makes a video of its length.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "recorder/media.h"

namespace recorder {

class StreamGrabber {
 public:
  using FrameSink = std::function<void(const AVFrame&, double arrived)>;
  StreamGrabber();
  ~StreamGrabber();
  StreamGrabber(const StreamGrabber&) = delete;
  StreamGrabber& operator=(const StreamGrabber&) = delete;

  // Connects through `fd` (taken over: closed when the grabber goes) to `node`, asking for `fps`
  // pictures a second at most, and waits up to `limit` for the stream's first picture, whose size
  // is then known.
  pravik::Status open(int fd, std::uint32_t node, int fps, std::chrono::milliseconds limit);
  int width() const;
  int height() const;
  // Hands on the latest picture `fps` times a second, on a thread of its own.
  // Fails when the system gives no thread for the pacing.
  pravik::Status start(FrameSink sink);
  void stop();
  // Why the stream ended early (the desktop stopped the screen cast), once it has.
  std::string failure() const;
  // Pictures the stream sent, for the figures.
  std::int64_t received() const { return received_; }

  struct Impl;

 private:
  void pace();
  std::unique_ptr<Impl> impl_;
  FrameSink sink_;
  int fps_ = 30;
  std::thread pacer_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> received_{0};
};

}  // namespace recorder
