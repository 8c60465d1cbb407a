// The window composer (see composer.h): the windows over the area and their damage watches, the
// dirty boxes merged into as few as cover them, the repaint from the windows' own contents bottom to
// top, the pointer drawn on top, and the frame clock. Frames carry the time of their tick, so a
// frame made late under load still fills its own place in the video.
#include "recorder/composer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "base/tracked_threads.h"
// Xlib names its return type Status, as the project names its own.
#undef Status

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>

#include "recorder/listing.h"

namespace recorder {
namespace {

bool is_empty(Box b) {
  return b.width <= 0 || b.height <= 0;
}

Box intersect(Box a, Box b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Box unite(Box a, Box b) {
  int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool touches(Box a, Box b) {
  return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
}

constexpr std::size_t kMostDirtyBoxes = 8;

// The pointer's box in a picture of the area at (x, y), clipped to the picture.
Box pointer_box(const XFixesCursorImage& c, int x, int y, int width, int height) {
  return intersect({c.x - c.xhot - x, c.y - c.yhot - y, c.width, c.height}, {0, 0, width, height});
}

void draw_cursor(const XFixesCursorImage& c, AVFrame& frame, int x, int y) {
  const int left = c.x - c.xhot - x, top = c.y - c.yhot - y;
  const Box b = pointer_box(c, x, y, frame.width, frame.height);
  for (int fy = b.y; fy < b.y + b.height; ++fy) {
    const int row = fy - top;
    for (int fx = b.x; fx < b.x + b.width; ++fx) {
      auto argb = std::uint32_t(c.pixels[row * c.width + (fx - left)]);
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
}

}  // namespace

void DirtyArea::add(Box box) {
  box = intersect(box, bounds_);
  if (is_empty(box)) return;
  // Merge with every box it touches, and with what the merged box then touches.
  for (bool merged = true; merged;) {
    merged = false;
    for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
      if (touches(*it, box)) {
        box = unite(*it, box);
        boxes_.erase(it);
        merged = true;
        break;
      }
    }
  }
  boxes_.push_back(box);
  if (boxes_.size() > kMostDirtyBoxes) {
    Box all = boxes_.front();
    for (const Box& b : boxes_) all = unite(all, b);
    boxes_.assign(1, all);
  }
}

struct WindowComposer::X {
  struct Layer {
    Window id = 0;
    Box box;  // the window's inside on the screen
    int depth = 24;
    Visual* visual = nullptr;
    std::vector<Box> shape;  // screen boxes
    Box shape_bounds;
  };

  explicit X(Box area) : region(area), dirty(area) {}
  ~X() {
    if (dpy) {
      for (auto& [w, d] : watched) XDamageDestroy(dpy, d);
      if (shm) XShmDetach(dpy, &segment);
      XCloseDisplay(dpy);
    }
    if (segment.shmaddr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
  }

  // A shared memory segment the size of the area, attached on both sides; false when the server
  // cannot share memory with us (a remote display, or no MIT-SHM).
  bool share_memory() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps)) return false;
    segment_size = std::size_t(region.width) * std::size_t(region.height) * 4;
    segment.shmid = shmget(IPC_PRIVATE, segment_size, IPC_CREAT | 0600);
    if (segment.shmid < 0) return false;
    segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    bool attached = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &segment);
    XSync(dpy, False);
    // Marked for removal once both sides are attached: it goes with us, however we end.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached) return false;
    // An attach the server refused shows only as an error, which is ignored: try a read.
    XImage* probe = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)),
                                    unsigned(DefaultDepth(dpy, DefaultScreen(dpy))), ZPixmap, segment.shmaddr,
                                    &segment, 1, 1);
    bool works = probe && XShmGetImage(dpy, root, probe, 0, 0, AllPlanes);
    if (probe) XDestroyImage(probe);
    if (!works) XShmDetach(dpy, &segment);
    return works;
  }

  const Layer* layer_of(Window w) const {
    for (const auto& l : layers)
      if (l.id == w) return &l;
    return nullptr;
  }

  // Takes in what happened since the last frame: damaged parts of windows become dirty boxes;
  // windows mapped, unmapped, moved, restacked or reshaped over the area call for a new layout.
  void take_events() {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (damage && e.type == damage_event + XDamageNotify) {
        const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
        if (const Layer* l = layer_of(d.drawable))
          dirty.add({l->box.x + d.area.x, l->box.y + d.area.y, d.area.width, d.area.height});
        continue;
      }
      if (shapes && e.type == shape_event + ShapeNotify) {
        layout_dirty = true;
        continue;
      }
      switch (e.type) {
        case ConfigureNotify: {
          const XConfigureEvent& c = e.xconfigure;
          Box now{c.x + c.border_width, c.y + c.border_width, c.width, c.height};
          if (layer_of(c.window) || !is_empty(intersect(now, region))) layout_dirty = true;
          break;
        }
        case UnmapNotify:
          if (layer_of(e.xunmap.window)) layout_dirty = true;
          break;
        case DestroyNotify:
          if (layer_of(e.xdestroywindow.window)) layout_dirty = true;
          break;
        case MapNotify:
        case ReparentNotify:
        case CirculateNotify:
        case GravityNotify:
          layout_dirty = true;
          break;
        default:
          break;
      }
    }
  }

  // The windows over the area, bottom to top, and a damage watch on each.
  void lay_out(const std::set<std::uint32_t>& excluded) {
    layers.clear();
    std::map<Window, Damage> kept;
    Window root_back = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, root, &root_back, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        Window w = children[i];
        if (excluded.count(std::uint32_t(w))) continue;
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.c_class != InputOutput)
          continue;
        // A window manager's frame holds the client that was named.
        Window r2 = 0, p2 = 0, *inner = nullptr;
        unsigned int n2 = 0;
        bool skip = false;
        if (XQueryTree(dpy, w, &r2, &p2, &inner, &n2)) {
          for (unsigned int k = 0; k < n2; ++k) skip = skip || excluded.count(std::uint32_t(inner[k]));
          if (inner) XFree(inner);
        }
        if (skip) continue;
        Layer l;
        l.id = w;
        // Window contents are addressed from the inside of the border.
        l.box = {a.x + a.border_width, a.y + a.border_width, a.width, a.height};
        if (is_empty(intersect(l.box, region))) continue;
        l.depth = a.depth;
        l.visual = a.visual;
        // The bounding shape: a round bubble paints only its disc, not the corners of its box.
        bool shaped = false;
        if (shapes) {
          int n = 0, ordering = 0;
          XRectangle* rects = XShapeGetRectangles(dpy, w, ShapeBounding, &n, &ordering);
          if (rects) {
            shaped = true;
            for (int k = 0; k < n; ++k)
              l.shape.push_back(
                  {l.box.x + rects[k].x, l.box.y + rects[k].y, rects[k].width, rects[k].height});
            XFree(rects);
          } else if (n == 0) {
            // A window whose shape is empty shows nothing (and a failed request looks the same).
            shaped = true;
          }
        }
        if (!shaped) l.shape.push_back(l.box);
        if (l.shape.empty()) continue;
        l.shape_bounds = l.shape.front();
        for (const Box& b : l.shape) l.shape_bounds = unite(l.shape_bounds, b);
        if (damage) {
          if (auto it = watched.find(w); it != watched.end()) {
            kept.insert(*it);
            watched.erase(it);
          } else {
            // Every change is reported with its own box; nothing builds up on the server.
            kept[w] = XDamageCreate(dpy, w, XDamageReportRawRectangles);
            if (shapes) XShapeSelectInput(dpy, w, ShapeNotifyMask);
          }
        }
        layers.push_back(std::move(l));
      }
    }
    if (children) XFree(children);
    // Windows gone, unmapped or moved away: their watches end (a destroyed window's went with it,
    // and the error for it is ignored).
    for (auto& [w, d] : watched) XDamageDestroy(dpy, d);
    watched = std::move(kept);
  }

  // Reads the screen box `part` of a window and paints it into `frame`.
  void paint_part(const Layer& l, Box part, AVFrame& frame) {
    const int rx = part.x - l.box.x, ry = part.y - l.box.y;
    const bool alpha = l.depth == 32;
    if (shm) {
      XImage* img = XShmCreateImage(dpy, l.visual, unsigned(l.depth), ZPixmap, segment.shmaddr, &segment,
                                    unsigned(part.width), unsigned(part.height));
      bool read = img && img->bits_per_pixel == 32 &&
                  std::size_t(img->bytes_per_line) * std::size_t(part.height) <= segment_size &&
                  XShmGetImage(dpy, l.id, img, rx, ry, AllPlanes);
      if (read)
        paint_window(frame, region.x, region.y, reinterpret_cast<const std::uint8_t*>(img->data),
                     img->bytes_per_line, part, l.shape, alpha);
      if (img) XDestroyImage(img);  // the pixels stay in the segment
      if (read) return;
    }
    XImage* img =
        XGetImage(dpy, l.id, rx, ry, unsigned(part.width), unsigned(part.height), AllPlanes, ZPixmap);
    if (!img) return;
    // Only a window with an alpha channel (a 32-bit visual) is blended; others are opaque.
    if (img->bits_per_pixel == 32)
      paint_window(frame, region.x, region.y, reinterpret_cast<const std::uint8_t*>(img->data),
                   img->bytes_per_line, part, l.shape, alpha);
    XDestroyImage(img);
  }

  // Paints the screen box `box` again from the windows, bottom to top, over black.
  void repaint(Box box, AVFrame& frame) {
    for (int y = box.y; y < box.y + box.height; ++y)
      std::memset(frame.data[0] + std::size_t(y - region.y) * std::size_t(frame.linesize[0]) +
                      std::size_t(box.x - region.x) * 4,
                  0, std::size_t(box.width) * 4);
    for (const Layer& l : layers) {
      Box part = intersect(intersect(l.box, box), l.shape_bounds);
      if (!is_empty(part)) paint_part(l, part, frame);
    }
  }

  void save_under_pointer(const AVFrame& frame, Box b) {
    under_pointer.resize(std::size_t(b.width) * std::size_t(b.height) * 4);
    for (int y = 0; y < b.height; ++y)
      std::memcpy(
          under_pointer.data() + std::size_t(y) * std::size_t(b.width) * 4,
          frame.data[0] + std::size_t(b.y + y) * std::size_t(frame.linesize[0]) + std::size_t(b.x) * 4,
          std::size_t(b.width) * 4);
    pointer_at = b;
  }

  void restore_under_pointer(AVFrame& frame) {
    const Box b = pointer_at;
    for (int y = 0; y < b.height; ++y)
      std::memcpy(
          frame.data[0] + std::size_t(b.y + y) * std::size_t(frame.linesize[0]) + std::size_t(b.x) * 4,
          under_pointer.data() + std::size_t(y) * std::size_t(b.width) * 4, std::size_t(b.width) * 4);
    pointer_at = {};
  }

  Display* dpy = nullptr;
  Window root = 0;
  Box region;
  bool shapes = false;
  int shape_event = 0;
  bool damage = false;
  int damage_event = 0;
  bool shm = false;
  XShmSegmentInfo segment{};
  std::size_t segment_size = 0;
  std::vector<Layer> layers;
  std::map<Window, Damage> watched;
  bool layout_dirty = true;
  DirtyArea dirty;
  // The pointer as last drawn, and the picture under it.
  bool pointer_drawn = false;
  Box pointer_at;
  std::vector<std::uint8_t> under_pointer;
  unsigned long cursor_serial = 0;
  int cursor_x = INT_MIN, cursor_y = INT_MIN;
};

WindowComposer::WindowComposer() = default;

WindowComposer::~WindowComposer() {
  stop();
  picture_.reset();
  // The pool goes once the last picture handed out is back.
  if (pool_) av_buffer_pool_uninit(&pool_);
}

pravik::Status WindowComposer::open(int x, int y, int width, int height, int fps,
                                    std::set<std::uint32_t> excluded, bool pointer) {
  pointer_ = pointer;
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  fps_ = fps;
  excluded_ = std::move(excluded);
  x11_ = std::make_unique<X>(Box{x, y, width, height});
  auto dpy = open_x_display();
  if (!dpy) return dpy.error();
  X& s = *x11_;
  s.dpy = *dpy;
  s.root = DefaultRootWindow(s.dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(s.dpy, &event_base, &error_base) ||
      !XCompositeQueryVersion(s.dpy, &major, &minor))
    return pravik::make_error("The X server has no Composite extension, so no window can be left out");
  XCompositeRedirectSubwindows(s.dpy, s.root, CompositeRedirectAutomatic);
  int shape_error = 0;
  s.shapes = XShapeQueryExtension(s.dpy, &s.shape_event, &shape_error);
  int damage_error = 0;
  s.damage = XDamageQueryExtension(s.dpy, &s.damage_event, &damage_error);
  if (s.damage) {
    int dmajor = 1, dminor = 1;
    s.damage = XDamageQueryVersion(s.dpy, &dmajor, &dminor);
  }
  // Windows that come, go, move or restack under the root.
  XSelectInput(s.dpy, s.root, SubstructureNotifyMask);
  s.shm = want_shm_ && s.share_memory();
  XSync(s.dpy, False);

  const int linesize = (width * 4 + 63) & ~63;
  pool_ = av_buffer_pool_init(std::size_t(linesize) * std::size_t(height), av_buffer_alloc);
  picture_ = make_frame();
  AVBufferRef* buffer = pool_ ? av_buffer_pool_get(pool_) : nullptr;
  if (!picture_ || !buffer) {
    av_buffer_unref(&buffer);
    return pravik::make_error("Out of memory for the picture");
  }
  picture_->format = AV_PIX_FMT_BGR0;
  picture_->width = width;
  picture_->height = height;
  picture_->buf[0] = buffer;
  picture_->data[0] = buffer->data;
  picture_->linesize[0] = linesize;
  std::memset(buffer->data, 0, std::size_t(buffer->size));
  return {};
}

pravik::Status WindowComposer::start(FrameSink sink) {
  if (auto s = queue_.start(std::move(sink)); !s) return s;
  auto t = pravik::try_start_thread("the window composer", [this] { run(); });
  if (!t) return pravik::make_error("the system gave no thread for it");
  thread_ = std::move(*t);
  return {};
}

void WindowComposer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  queue_.stop();
}

std::string WindowComposer::failure() const {
  std::lock_guard lock(m_);
  return failure_;
}

ComposerStats WindowComposer::stats() const {
  std::lock_guard lock(m_);
  ComposerStats s = stats_;
  s.dropped = queue_.dropped();
  if (x11_) {
    s.shared_memory = x11_->shm;
    s.damage = x11_->damage;
  }
  return s;
}

void WindowComposer::fail(std::string message) {
  std::lock_guard lock(m_);
  if (failure_.empty()) failure_ = std::move(message);
}

// The picture may still be shared with frames in the queue; it is written only when it is ours
// alone, else into a copy from the pool.
bool WindowComposer::own_picture() {
  if (av_buffer_is_writable(picture_->buf[0])) return true;
  AVBufferRef* copy = av_buffer_pool_get(pool_);
  if (!copy) return false;
  std::memcpy(copy->data, picture_->data[0], std::size_t(picture_->linesize[0]) * std::size_t(height_));
  av_buffer_unref(&picture_->buf[0]);
  picture_->buf[0] = copy;
  picture_->data[0] = copy->data;
  return true;
}

bool WindowComposer::make_frame_now(bool& full) {
  X& s = *x11_;
  s.take_events();
  // Without Damage nothing says what changed: every frame is painted whole, as a grab would be.
  if (!s.damage) s.layout_dirty = true;
  if (s.layout_dirty) {
    s.layout_dirty = false;
    s.lay_out(excluded_);
    s.dirty.add_all();
    full = true;
  }
  XFixesCursorImage* cursor = pointer_ ? XFixesGetCursorImage(s.dpy) : nullptr;
  const bool cursor_changed = cursor ? cursor->cursor_serial != s.cursor_serial || cursor->x != s.cursor_x ||
                                           cursor->y != s.cursor_y || !s.pointer_drawn
                                     : s.pointer_drawn;
  if (s.dirty.empty() && !cursor_changed) {
    if (cursor) XFree(cursor);
    return false;
  }
  if (!own_picture()) {
    if (cursor) XFree(cursor);
    fail("Out of memory for the picture");
    return false;
  }
  if (s.pointer_drawn) s.restore_under_pointer(*picture_);
  s.pointer_drawn = false;
  for (const Box& b : s.dirty.boxes()) s.repaint(b, *picture_);
  s.dirty.clear();
  if (cursor) {
    s.save_under_pointer(*picture_, pointer_box(*cursor, x_, y_, width_, height_));
    draw_cursor(*cursor, *picture_, x_, y_);
    s.pointer_drawn = true;
    s.cursor_serial = cursor->cursor_serial;
    s.cursor_x = cursor->x;
    s.cursor_y = cursor->y;
    XFree(cursor);
  }
  return true;
}

void draw_pointer_into(Display* dpy, AVFrame& frame, int x, int y) {
  XFixesCursorImage* c = XFixesGetCursorImage(dpy);
  if (!c) return;
  draw_cursor(*c, frame, x, y);
  XFree(c);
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

void WindowComposer::run() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration<double>(1.0 / fps_);
  const auto origin = Clock::now();
  auto due = [&](std::int64_t tick) {
    return origin + std::chrono::duration_cast<Clock::duration>(tick * period);
  };
  for (std::int64_t tick = 0; !stopping_;) {
    const auto began = Clock::now();
    bool full = false;
    const bool repainted = make_frame_now(full);
    if (!failure().empty()) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    // Each frame carries the time of its tick, not of the moment the thread got to it: a frame a
    // few milliseconds late under load still fills its own place in the video instead of pushing
    // into the next one's.
    queue_.push(*picture_, std::chrono::duration<double>(due(tick).time_since_epoch()).count());
    {
      std::lock_guard lock(m_);
      ++stats_.frames;
      stats_.compose_ms += ms;
      if (repainted) {
        ++stats_.repainted;
        stats_.repaint_ms += ms;
      }
      if (full) ++stats_.full;
    }
    ++tick;
    // Fell a whole frame or more behind: the ticks gone by are skipped (the writer repeats the
    // frame before them, so the video keeps its rate) and the latest one is made at once.
    const auto late = std::int64_t(std::chrono::duration<double>(Clock::now() - origin) / period);
    if (late > tick) tick = late;
    std::this_thread::sleep_until(due(tick));
  }
}

}  // namespace recorder
