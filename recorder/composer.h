// The picture of a screen area built from the windows themselves, for recordings that must leave
// some windows out: X11 cannot leave a window out of a grab, so Composite's automatic redirection
// keeps every top-level window's contents, and each frame paints them in stacking order, skipping
// the excluded ones, with the pointer drawn on top.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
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

class WindowComposer {
 public:
  using FrameSink = std::function<void(const AVFrame&, double arrived)>;
  ~WindowComposer();
  // `pointer` false leaves the pointer out (the recording draws it itself on its copy with one).
  pravik::Status open(int x, int y, int width, int height, int fps, std::set<std::uint32_t> excluded,
                      bool pointer = true);
  void start(FrameSink sink);
  void stop();
  std::string failure() const;

 private:
  void run();
  void compose(AVFrame& frame);
  Display* dpy_ = nullptr;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0, fps_ = 30;
  std::set<std::uint32_t> excluded_;
  bool pointer_ = true;
  bool shapes_ = false;  // the server has the shape extension
  FrameSink sink_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

}  // namespace recorder
