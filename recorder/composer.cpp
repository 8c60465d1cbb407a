#include "recorder/composer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
// Xlib names its return type Status, as the project names its own.
#undef Status

#include <algorithm>
#include <chrono>
#include <cstring>

#include "recorder/capture.h"

namespace recorder {

WindowComposer::~WindowComposer() {
  stop();
  if (dpy_) XCloseDisplay(dpy_);
}

pravik::Status WindowComposer::open(int x, int y, int width, int height, int fps,
                                    std::set<std::uint32_t> excluded, bool pointer) {
  pointer_ = pointer;
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return pravik::make_error("Could not open the X display");
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(dpy_, &event_base, &error_base) ||
      !XCompositeQueryVersion(dpy_, &major, &minor))
    return pravik::make_error("The X server has no Composite extension, so no window can be left out");
  XCompositeRedirectSubwindows(dpy_, DefaultRootWindow(dpy_), CompositeRedirectAutomatic);
  XSync(dpy_, False);
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  fps_ = fps;
  excluded_ = std::move(excluded);
  return {};
}

void WindowComposer::start(FrameSink sink) {
  sink_ = std::move(sink);
  thread_ = std::thread([this] { run(); });
}

void WindowComposer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string WindowComposer::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void WindowComposer::compose(AVFrame& frame) {
  for (int row = 0; row < height_; ++row)
    std::memset(frame.data[0] + row * frame.linesize[0], 0, std::size_t(width_) * 4);
  Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {  // bottom to top
    Window w = children[i];
    if (excluded_.count(std::uint32_t(w))) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable || a.c_class != InputOutput) continue;
    // A window manager's frame holds the client that was named.
    Window r2 = 0, p2 = 0, *inner = nullptr;
    unsigned int n2 = 0;
    bool skip = false;
    if (XQueryTree(dpy_, w, &r2, &p2, &inner, &n2)) {
      for (unsigned int k = 0; k < n2; ++k) skip = skip || excluded_.count(std::uint32_t(inner[k]));
      if (inner) XFree(inner);
    }
    if (skip) continue;
    int x0 = std::max(a.x, x_), y0 = std::max(a.y, y_);
    int x1 = std::min(a.x + a.width + 2 * a.border_width, x_ + width_);
    int y1 = std::min(a.y + a.height + 2 * a.border_width, y_ + height_);
    if (x1 <= x0 || y1 <= y0) continue;
    XImage* img =
        XGetImage(dpy_, w, x0 - a.x, y0 - a.y, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
    if (!img) continue;
    if (img->bits_per_pixel == 32) {
      for (int row = 0; row < y1 - y0; ++row)
        std::memcpy(frame.data[0] + (y0 - y_ + row) * frame.linesize[0] + (x0 - x_) * 4,
                    img->data + row * img->bytes_per_line, std::size_t(x1 - x0) * 4);
    }
    XDestroyImage(img);
  }
  if (children) XFree(children);
}

void draw_pointer_into(Display* dpy, AVFrame& frame, int x, int y) {
  XFixesCursorImage* c = XFixesGetCursorImage(dpy);
  if (!c) return;
  const int width_ = frame.width, height_ = frame.height;
  int left = c->x - c->xhot - x, top = c->y - c->yhot - y;
  for (int row = 0; row < c->height; ++row) {
    int fy = top + row;
    if (fy < 0 || fy >= height_) continue;
    for (int col = 0; col < c->width; ++col) {
      int fx = left + col;
      if (fx < 0 || fx >= width_) continue;
      auto argb = std::uint32_t(c->pixels[row * c->width + col]);
      std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = frame.data[0] + fy * frame.linesize[0] + fx * 4;
      // The image is premultiplied: over = src + dst * (1 - alpha).
      for (int ch = 0; ch < 3; ++ch) {
        std::uint32_t src = (argb >> (8 * ch)) & 0xff;
        px[ch] = std::uint8_t(std::min<std::uint32_t>(255, src + px[ch] * (255 - alpha) / 255));
      }
    }
  }
  XFree(c);
}

void WindowComposer::run() {
  FramePtr frame = make_frame();
  frame->format = AV_PIX_FMT_BGR0;
  frame->width = width_;
  frame->height = height_;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    std::lock_guard lock(failure_mutex_);
    failure_ = "Out of memory for the picture";
    return;
  }
  const auto period = std::chrono::duration<double>(1.0 / fps_);
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    compose(*frame);
    if (pointer_) draw_pointer_into(dpy_, *frame, x_, y_);
    sink_(*frame, steady_seconds());
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // fell behind: the writer repeats frames to keep the rate
    std::this_thread::sleep_until(next);
  }
}

}  // namespace recorder
