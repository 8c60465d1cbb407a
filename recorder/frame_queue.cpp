// The frame queue's thread (see frame_queue.h). Each picture's reference is let go before the lock is
// taken again, so the source finds its buffer free for the next grab; `flush` waits, within a time
// limit, until everything queued so far has been handed on.
#include "recorder/frame_queue.h"

#include <chrono>
#include <utility>

#include "base/tracked_threads.h"

namespace recorder {

FrameQueue::FrameQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

FrameQueue::~FrameQueue() {
  stop();
}

pravik::Status FrameQueue::start(Sink sink) {
  std::lock_guard lock(m_);
  if (running_) return {};
  sink_ = std::move(sink);
  auto t = pravik::try_start_thread("the frames' hand-over", [this] { run(); });
  if (!t) return pravik::make_error("the system gave no thread for it");
  running_ = true;
  stopping_ = false;
  thread_ = std::move(*t);
  return {};
}

bool FrameQueue::push(const AVFrame& frame, double arrived) {
  {
    std::lock_guard lock(m_);
    if (running_ && !stopping_ && items_.size() < capacity_) {
      FramePtr ref = make_frame();
      if (ref && av_frame_ref(ref.get(), &frame) >= 0) {
        items_.push_back({std::move(ref), arrived});
        ++queued_;
        wake_.notify_one();
        return true;
      }
    }
  }
  ++dropped_;
  return false;
}

void FrameQueue::flush(double limit) {
  std::unique_lock lock(m_);
  const std::uint64_t target = queued_;
  handed_.wait_for(lock, std::chrono::duration<double>(limit), [&] { return done_ >= target || !running_; });
}

void FrameQueue::stop() {
  {
    std::lock_guard lock(m_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(m_);
  running_ = false;
  handed_.notify_all();
}

void FrameQueue::run() {
  std::unique_lock lock(m_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;  // stopping, and everything handed on
    Item item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    sink_(*item.frame, item.arrived);
    // The reference goes before the lock is taken again, so the source finds its buffer free.
    item.frame.reset();
    lock.lock();
    ++done_;
    handed_.notify_all();
  }
}

}  // namespace recorder
