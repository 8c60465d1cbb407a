// X11 grabs: one shared-memory image the size of the screen is made once and reused, so a full
// grab is one round trip; servers without MIT-SHM (or remote ones) get XGetImage.
// The project's headers first: Xlib defines macros (Status, Bool) that would rename their types.
// clang-format off
#include "base/log.h"
#include "platform/screen/screen.h"
// clang-format on

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <mutex>

namespace pravik::platform::screen {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture::quick">;

int mask_shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

void to_rgba(const XImage* img, Image& out) {
  out.width = img->width;
  out.height = img->height;
  out.rgba.resize(static_cast<std::size_t>(img->width) * img->height * 4);
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff && img->byte_order == LSBFirst;
  const int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask), bs = mask_shift(img->blue_mask);
  for (int y = 0; y < img->height; ++y) {
    uint8_t* dst = out.rgba.data() + static_cast<std::size_t>(y) * img->width * 4;
    if (fast) {
      const auto* src =
          reinterpret_cast<const uint8_t*>(img->data + static_cast<std::size_t>(y) * img->bytes_per_line);
      for (int x = 0; x < img->width; ++x) {
        dst[x * 4 + 0] = src[x * 4 + 2];
        dst[x * 4 + 1] = src[x * 4 + 1];
        dst[x * 4 + 2] = src[x * 4 + 0];
        dst[x * 4 + 3] = 255;
      }
      continue;
    }
    for (int x = 0; x < img->width; ++x) {
      const unsigned long p = XGetPixel(const_cast<XImage*>(img), x, y);
      dst[x * 4 + 0] = static_cast<uint8_t>((p & img->red_mask) >> rs);
      dst[x * 4 + 1] = static_cast<uint8_t>((p & img->green_mask) >> gs);
      dst[x * 4 + 2] = static_cast<uint8_t>((p & img->blue_mask) >> bs);
      dst[x * 4 + 3] = 255;
    }
  }
}

class X11Screen : public Screen {
 public:
  explicit X11Screen(Display* d) : display_(d), root_(DefaultRootWindow(d)) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
  }
  ~X11Screen() override {
    drop_shm();
    XCloseDisplay(display_);
  }

  Result<Rect> bounds() override {
    std::lock_guard l(mutex_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, root_, &a)) return make_error("The screen's size cannot be read");
    return Rect{0, 0, a.width, a.height};
  }

  Result<Image> grab(std::optional<Rect> area) override {
    auto all = bounds();
    if (!all) return all.error();
    std::lock_guard l(mutex_);
    auto r = clip_rect(area.value_or(*all), *all);
    if (!r) return make_error("The area lies outside the screen");
    Image out;
    if (shm_ && grab_shm(*r, out)) return out;
    XImage* img = XGetImage(display_, root_, r->x, r->y, static_cast<unsigned>(r->width),
                            static_cast<unsigned>(r->height), AllPlanes, ZPixmap);
    if (!img) return make_error("The screen could not be read");
    to_rgba(img, out);
    XDestroyImage(img);
    return out;
  }

  Result<std::vector<WindowBox>> windows() override {
    std::lock_guard l(mutex_);
    const Atom stacking = XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, root_, stacking, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success ||
        !data)
      return make_error("The window manager does not list its windows");
    std::vector<WindowBox> out;
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(display_, ids[i], &a) || a.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(display_, ids[i], root_, 0, 0, &x, &y, &child);
      WindowBox box{ids[i], title_of(ids[i]), {x, y, a.width, a.height}};
      widen_by_frame(ids[i], box.frame);
      out.push_back(std::move(box));
    }
    XFree(data);
    return out;
  }

  Result<std::pair<int, int>> pointer() override {
    std::lock_guard l(mutex_);
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask))
      return make_error("The pointer is on another screen");
    return std::pair{rx, ry};
  }

 private:
  bool grab_shm(const Rect& r, Image& out) {
    if (!image_ || image_->width < r.width || image_->height < r.height) {
      drop_shm();
      const int screen = DefaultScreen(display_);
      XWindowAttributes a{};
      XGetWindowAttributes(display_, root_, &a);
      image_ =
          XShmCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(a.depth), ZPixmap,
                          nullptr, &info_, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
      if (!image_) return fail_shm("the shared image could not be made");
      info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                           IPC_CREAT | 0600);
      if (info_.shmid < 0) return fail_shm("no shared memory");
      info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
      info_.readOnly = False;
      // Marked for removal at once: the segment goes away with the last detach, even after a crash.
      shmctl(info_.shmid, IPC_RMID, nullptr);
      if (info_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display_, &info_))
        return fail_shm("the server could not attach the shared memory");
      XSync(display_, False);
      attached_ = true;
    }
    if (r.width == image_->width && r.height == image_->height) {
      if (!XShmGetImage(display_, root_, image_, r.x, r.y, AllPlanes)) return fail_shm("the grab failed");
      to_rgba(image_, out);
      return true;
    }
    // A smaller area: a sub-image of the same segment.
    XImage sub = *image_;
    sub.width = r.width;
    sub.height = r.height;
    // The server packs the rows of the smaller area at their own stride.
    sub.bytes_per_line =
        (r.width * sub.bits_per_pixel + sub.bitmap_pad - 1) / sub.bitmap_pad * (sub.bitmap_pad / 8);
    if (!XShmGetImage(display_, root_, &sub, r.x, r.y, AllPlanes)) return fail_shm("the grab failed");
    to_rgba(&sub, out);
    return true;
  }

  bool fail_shm(const char* why) {
    log::warn(kTarget, "Shared-memory screen grabs are off ({}); plain grabs are used.", why);
    drop_shm();
    shm_ = false;
    return false;
  }

  void drop_shm() {
    if (attached_) XShmDetach(display_, &info_);
    attached_ = false;
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
    info_.shmaddr = nullptr;
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    image_ = nullptr;
  }

  std::string title_of(Window w) {
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return out;
  }

  void widen_by_frame(Window w, Rect& f) {
    const Atom extents = XInternAtom(display_, "_NET_FRAME_EXTENTS", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        !data)
      return;
    if (count == 4) {
      const auto* e = reinterpret_cast<const long*>(data);  // left, right, top, bottom
      f.x -= static_cast<int>(e[0]);
      f.y -= static_cast<int>(e[2]);
      f.width += static_cast<int>(e[0] + e[1]);
      f.height += static_cast<int>(e[2] + e[3]);
    }
    XFree(data);
  }

  std::mutex mutex_;
  Display* display_;
  Window root_;
  bool shm_ = false;
  bool attached_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
};

}  // namespace

Result<std::shared_ptr<Screen>> open_x11_screen() {
  // A connection of our own, used under the screen's lock, so the toolkit's is never shared.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return make_error("Screen capture needs an X11 display");
  return std::shared_ptr<Screen>(std::make_shared<X11Screen>(d));
}

}  // namespace pravik::platform::screen
