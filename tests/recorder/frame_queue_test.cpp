// The frame queue between a source and its encoder: a full queue drops and counts without waiting
// for the sink, a flush waits for what was queued, and a stopped queue takes nothing.
#include "recorder/frame_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/thread_limit.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

// A 4x2 BGR0 picture whose every pixel holds `value`.
FramePtr picture(std::uint8_t value) {
  FramePtr f = make_frame();
  f->format = AV_PIX_FMT_BGR0;
  f->width = 4;
  f->height = 2;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  for (int y = 0; y < f->height; ++y) std::memset(f->data[0] + y * f->linesize[0], value, 16);
  return f;
}

// A sink that holds the queue's thread inside it until let go, and keeps what it was handed.
struct HeldSink {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::pair<int, double>> seen;  // first byte of each picture, and its time

  void operator()(const AVFrame& f, double t) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
    seen.emplace_back(f.data[0][0], t);
  }
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(FrameQueue, AFullQueueDropsAndCountsWithoutWaitingForTheSink) {
  FrameQueue queue(3);
  HeldSink sink;
  ASSERT_TRUE(queue.start([&](const AVFrame& f, double t) { sink(f, t); }));
  {
    FramePtr first = picture(1);
    ASSERT_TRUE(queue.push(*first, 0.5));
  }  // the caller's frame is gone: the queue holds its own reference
  ASSERT_TRUE(sink.wait_entered());
  // The sink is stuck on the first picture: three more fit, the rest are turned away at once.
  auto pushes = std::async(std::launch::async, [&] {
    std::vector<bool> taken;
    for (int i = 2; i <= 7; ++i) taken.push_back(queue.push(*picture(std::uint8_t(i)), i * 0.5));
    return taken;
  });
  ASSERT_EQ(pushes.wait_for(30s), std::future_status::ready) << "a push waited for the sink";
  EXPECT_EQ(pushes.get(), (std::vector<bool>{true, true, true, false, false, false}));
  EXPECT_EQ(queue.dropped(), 3);
  sink.release();
  queue.stop();  // hands on what is queued first
  const std::vector<std::pair<int, double>> expected = {{1, 0.5}, {2, 1.0}, {3, 1.5}, {4, 2.0}};
  EXPECT_EQ(sink.seen, expected);
}

TEST(FrameQueue, FlushWaitsForWhatWasQueuedAndStoppedQueuesTakeNothing) {
  FrameQueue queue(2);
  FramePtr f = picture(9), g = picture(8);
  EXPECT_FALSE(queue.push(*f, 0));
  std::mutex m;
  std::vector<int> seen;
  ASSERT_TRUE(queue.start([&](const AVFrame& h, double) {
    // A slow encoder: flush must wait for it, not for the queue to be empty.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(m);
    seen.push_back(h.data[0][0]);
  }));
  EXPECT_TRUE(queue.push(*f, 1));
  EXPECT_TRUE(queue.push(*g, 2));
  queue.flush();
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<int>{9, 8}));
  }
  queue.stop();
  EXPECT_FALSE(queue.push(*f, 3));
  queue.flush();  // stopped: returns at once
  EXPECT_EQ(queue.dropped(), 2);
}

#if defined(PRAVIK_THREAD_LIMIT_TESTS)
// Where the system gives no thread (a memory or task limit), the hand-over says so instead of
// std::system_error ending the recorder, and takes no frames.
TEST(FrameQueue, WithoutAThreadStartFailsWithASentence) {
  const int status = pravik::testing::in_child_without_room([] {
    pravik::testing::take_every_thread_left();
    FrameQueue queue(3);
    auto started = queue.start([](const AVFrame&, double) {});
    if (started) return 1;
    if (started.message() != "the system gave no thread for it") return 2;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: it started; 2: another message; -1: a signal ended it";
}
#endif

}  // namespace
}  // namespace recorder
