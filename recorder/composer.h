// The picture of a screen area built from the windows themselves, for recordings that must leave
// some windows out: X11 cannot leave a window out of a grab, so Composite's automatic redirection
// keeps every top-level window's contents, and frames paint them in stacking order, skipping the
// excluded ones, with the pointer drawn on top. The picture is kept from frame to frame: only the
// parts that the Damage extension reports changed (or everything, after windows were mapped, moved,
// restacked or reshaped) are read again, through shared memory where the server offers it. Frames
// are encoded on a thread of their own behind a short queue, so a slow encode does not hold up the
// frame clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "recorder/frame_queue.h"
#include "recorder/media.h"

typedef struct _XDisplay Display;

namespace recorder {

// Draws the X pointer over a BGR0 picture of the area whose top-left is (x, y) on the screen.
void draw_pointer_into(Display* dpy, AVFrame& frame, int x, int y);

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// Paints one window's picture into `frame`, a BGR0 picture of the screen area whose top-left is
// (fx, fy). `pixels` holds 32-bit BGRA rows of `stride` bytes covering the screen box `picture`.
// Only what lies inside the window's shape (screen boxes) is painted, so a round or cut-out window
// shows what is below it; with `alpha` the pixels are premultiplied and blended over what is below.
void paint_window(AVFrame& frame, int fx, int fy, const std::uint8_t* pixels, int stride, Box picture,
                  const std::vector<Box>& shape, bool alpha);

// Boxes of a picture that must be painted again. Touching or overlapping boxes are merged; past a
// handful the list becomes its bounding box, which costs some painting but keeps the count small.
class DirtyArea {
 public:
  explicit DirtyArea(Box bounds) : bounds_(bounds) {}
  // Adds `box` clipped to the bounds.
  void add(Box box);
  void add_all() { add(bounds_); }
  void clear() { boxes_.clear(); }
  bool empty() const { return boxes_.empty(); }
  const std::vector<Box>& boxes() const { return boxes_; }

 private:
  Box bounds_;
  std::vector<Box> boxes_;
};

// What the composer has done so far, for the speed bench and the tests.
struct ComposerStats {
  long frames = 0;           // frames handed to the queue, or dropped by it
  long repainted = 0;        // of those, frames in which some part was read and painted again
  long full = 0;             // of those, frames painted whole (windows mapped, moved or reshaped)
  double compose_ms = 0;     // time spent making all frames
  double repaint_ms = 0;     // time spent making the repainted ones
  std::int64_t dropped = 0;  // frames the full queue turned away
  bool shared_memory = false;
  bool damage = false;
};

class WindowComposer {
 public:
  using FrameSink = FrameQueue::Sink;
  WindowComposer();
  ~WindowComposer();
  // `pointer` false leaves the pointer out (the recording draws it itself on its copy with one).
  pravik::Status open(int x, int y, int width, int height, int fps, std::set<std::uint32_t> excluded,
                      bool pointer = true);
  // Before open: read window contents over the X socket, as on a display without shared memory.
  void use_shared_memory(bool on) { want_shm_ = on; }
  // `sink` is called on the queue's thread with each frame and the time it was made.
  // Fails when the system gives no thread for the composing.
  pravik::Status start(FrameSink sink);
  // Returns once the frames made so far have reached the sink.
  void flush() { queue_.flush(); }
  void stop();
  std::string failure() const;
  ComposerStats stats() const;

 private:
  struct X;  // the display's side: windows, damage, shared memory
  void run();
  bool make_frame_now(bool& full);
  bool own_picture();
  void fail(std::string message);

  std::unique_ptr<X> x11_;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0, fps_ = 30;
  std::set<std::uint32_t> excluded_;
  bool pointer_ = true;
  bool want_shm_ = true;
  FramePtr picture_;  // the composed picture, kept between frames
  AVBufferPool* pool_ = nullptr;
  FrameQueue queue_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;  // failure_ and stats_
  std::string failure_;
  ComposerStats stats_;
};

}  // namespace recorder
