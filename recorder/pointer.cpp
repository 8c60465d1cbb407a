// The pointer image (see pointer.h): its pixels made into a PNG with cairo and written in base64, and
// the watch that learns from XFixes when the pointer's image changes, so it is read again only then.
#include "recorder/pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib names its return type Status, as the project names its own.
#undef Status
#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace recorder {

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                      std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kDigits[(v >> k) & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

PointerImage pointer_image_of(const std::uint32_t* argb, int width, int height, int hot_x, int hot_y) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  const int w = std::max(width, 2), h = std::max(height, 2);
  PointerImage image;
  image.width = w;
  image.height = h;
  image.hot_x = hot_x;
  image.hot_y = hot_y;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return image;
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < h; ++row) {
    auto* line = reinterpret_cast<std::uint32_t*>(data + std::size_t(row) * std::size_t(stride));
    std::fill(line, line + w, 0u);
    if (row < height && argb)
      std::memcpy(line, argb + std::size_t(row) * std::size_t(width), std::size_t(width) * 4);
  }
  cairo_surface_mark_dirty(surface);
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* bytes, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  image.png_base64 = base64(png);
  return image;
}

PointerWatch::~PointerWatch() {
  if (dpy_) XCloseDisplay(dpy_);
}

bool PointerWatch::open() {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return false;
  int error_base = 0;
  if (!XFixesQueryExtension(dpy_, &event_base_, &error_base)) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    return false;
  }
  XFixesSelectCursorInput(dpy_, DefaultRootWindow(dpy_), XFixesDisplayCursorNotifyMask);
  XFlush(dpy_);
  return true;
}

bool PointerWatch::changed() {
  if (!dpy_) return false;
  bool seen = first_;
  first_ = false;
  while (XPending(dpy_)) {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type == event_base_ + XFixesCursorNotify) seen = true;
  }
  return seen;
}

bool PointerWatch::current(PointerImage& image) {
  if (!dpy_) return false;
  XFixesCursorImage* c = XFixesGetCursorImage(dpy_);
  if (!c) return false;
  // The server hands out one pixel per unsigned long; the colour is in its low 32 bits.
  std::vector<std::uint32_t> pixels(std::size_t(c->width) * c->height);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint32_t(c->pixels[i]);
  image = pointer_image_of(pixels.data(), c->width, c->height, c->xhot, c->yhot);
  XFree(c);
  return true;
}

}  // namespace recorder
