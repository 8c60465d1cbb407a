#include "recorder/composer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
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
  int shape_event = 0, shape_error = 0;
  shapes_ = XShapeQueryExtension(dpy_, &shape_event, &shape_error);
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

void paint_window(AVFrame& frame, int fx, int fy, const std::uint8_t* pixels, int stride, Box picture,
                  const std::vector<Box>& shape, bool alpha) {
  for (const Box& part : shape) {
    // The piece of the shape that has pixels and lies in the frame.
    int x0 = std::max({part.x, picture.x, fx}), y0 = std::max({part.y, picture.y, fy});
    int x1 = std::min({part.x + part.width, picture.x + picture.width, fx + frame.width});
    int y1 = std::min({part.y + part.height, picture.y + picture.height, fy + frame.height});
    if (x1 <= x0 || y1 <= y0) continue;
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* src =
          pixels + std::size_t(y - picture.y) * std::size_t(stride) + std::size_t(x0 - picture.x) * 4;
      std::uint8_t* dst =
          frame.data[0] + std::size_t(y - fy) * std::size_t(frame.linesize[0]) + std::size_t(x0 - fx) * 4;
      if (!alpha) {
        std::memcpy(dst, src, std::size_t(x1 - x0) * 4);
        continue;
      }
      for (int x = x0; x < x1; ++x, src += 4, dst += 4) {
        unsigned a = src[3];
        if (a == 255) {
          std::memcpy(dst, src, 3);
        } else if (a != 0) {
          for (int ch = 0; ch < 3; ++ch)
            dst[ch] = std::uint8_t(std::min(255u, src[ch] + (dst[ch] * (255 - a) + 127) / 255));
        }
      }
    }
  }
}

void WindowComposer::compose(AVFrame& frame) {
  for (int row = 0; row < height_; ++row)
    std::memset(frame.data[0] + row * frame.linesize[0], 0, std::size_t(width_) * 4);
  Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return;
  std::vector<Box> shape;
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
    // Window contents are addressed from the inside of the border.
    const int ox = a.x + a.border_width, oy = a.y + a.border_width;
    int x0 = std::max(ox, x_), y0 = std::max(oy, y_);
    int x1 = std::min(ox + a.width, x_ + width_);
    int y1 = std::min(oy + a.height, y_ + height_);
    if (x1 <= x0 || y1 <= y0) continue;
    // The bounding shape: a round bubble paints only its disc, not the corners of its box.
    shape.clear();
    bool shaped = false;
    if (shapes_) {
      int n = 0, ordering = 0;
      XRectangle* rects = XShapeGetRectangles(dpy_, w, ShapeBounding, &n, &ordering);
      if (rects) {
        shaped = true;
        for (int k = 0; k < n; ++k)
          shape.push_back({ox + rects[k].x, oy + rects[k].y, rects[k].width, rects[k].height});
        XFree(rects);
      } else if (n == 0) {
        // A window whose shape is empty shows nothing (and a failed request looks the same).
        shaped = true;
      }
    }
    if (!shaped) shape.push_back({ox, oy, a.width, a.height});
    if (shape.empty()) continue;
    XImage* img =
        XGetImage(dpy_, w, x0 - ox, y0 - oy, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
    if (!img) continue;
    // Only a window with an alpha channel (a 32-bit visual) is blended; others are opaque.
    if (img->bits_per_pixel == 32)
      paint_window(frame, x_, y_, reinterpret_cast<const std::uint8_t*>(img->data), img->bytes_per_line,
                   {x0, y0, x1 - x0, y1 - y0}, shape, a.depth == 32);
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
