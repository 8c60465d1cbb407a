// A short queue of pictures between a source and their encoding, with a thread of its own that hands
// them on: a slow encode then no longer holds up the source's clock. The queue keeps references to
// the pictures' buffers, not copies; a full queue drops the picture offered and counts it, it never
// makes the source wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "recorder/media.h"

namespace recorder {

class FrameQueue {
 public:
  using Sink = std::function<void(const AVFrame&, double arrived)>;
  explicit FrameQueue(std::size_t capacity = 3);
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Fails when the system gives no thread for the hand-over.
  pravik::Status start(Sink sink);
  // Queues a reference to `frame` (a frame without reference-counted buffers is copied) with the
  // time it was taken. The source must not write into buffers it has handed over while they are
  // shared (av_frame_make_writable, or a buffer of its own). False when the queue was full or
  // is not running: the picture is dropped and counted.
  bool push(const AVFrame& frame, double arrived);
  // Waits until every picture queued before the call has been handed on (at most `limit` seconds):
  // the end of a take keeps its last frames.
  void flush(double limit = 10);
  // Hands on what is still queued, then ends the thread.
  void stop();
  std::int64_t dropped() const { return dropped_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Item {
    FramePtr frame;
    double arrived = 0;
  };
  void run();
  const std::size_t capacity_;
  Sink sink_;
  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable handed_;
  std::deque<Item> items_;
  std::uint64_t queued_ = 0, done_ = 0;  // pictures taken in, and of those handed on
  bool running_ = false;
  bool stopping_ = false;
  std::atomic<std::int64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace recorder
