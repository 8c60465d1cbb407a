// A test window for the recorder's end-to-end test: it paints a moving pattern (a white bar sweeping
// over grey) at 60 frames a second, or a solid colour, so that recordings can be checked frame by
// frame. Prints its window number once it is mapped, then runs until it is killed.
// Kinds: pattern; red, green, blue (solid); round (a green disc cut out by the shape extension);
// argb (a green disc on a window with an alpha channel, its corners transparent); cursor (grey,
// with a 16x16 pointer of its own: red top half, blue bottom half, hot spot at 3,5).
// Usage: pattern_window X Y WIDTH HEIGHT KIND TITLE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool inside_disc(int x, int y, int w, int h) {
  double dx = (x + 0.5) - w / 2.0, dy = (y + 0.5) - h / 2.0, r = std::min(w, h) / 2.0;
  return dx * dx + dy * dy <= r * r;
}

void give_pointer(Display* dpy, Window win) {
  char bits[32], mask[32];
  for (int row = 0; row < 16; ++row) {
    bits[row * 2] = bits[row * 2 + 1] = row < 8 ? char(0xff) : 0;
    mask[row * 2] = mask[row * 2 + 1] = char(0xff);
  }
  Pixmap source = XCreateBitmapFromData(dpy, win, bits, 16, 16);
  Pixmap shape = XCreateBitmapFromData(dpy, win, mask, 16, 16);
  XColor red{}, blue{};
  red.red = 0xffff;
  blue.blue = 0xffff;
  red.flags = blue.flags = DoRed | DoGreen | DoBlue;
  Cursor cursor = XCreatePixmapCursor(dpy, source, shape, &red, &blue, 3, 5);
  XDefineCursor(dpy, win, cursor);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT pattern|red TITLE\n", argv[0]);
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const std::string kind = argv[5];
  unsigned long solid = kind == "red" ? 0xff0000 : kind == "blue" ? 0x0000ff : 0x00ff00;
  bool plain = kind == "red" || kind == "blue" || kind == "green" || kind == "round";
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = plain ? solid : 0x808080;
  // Placed where asked, with no window manager in the way.
  attrs.override_redirect = False;
  Window win = 0;
  XVisualInfo argb{};
  if (kind == "argb") {
    if (!XMatchVisualInfo(dpy, screen, 32, TrueColor, &argb)) {
      std::fprintf(stderr, "no 32-bit visual\n");
      return 1;
    }
    attrs.colormap = XCreateColormap(dpy, RootWindow(dpy, screen), argb.visual, AllocNone);
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, 32, InputOutput, argb.visual,
                        CWBackPixel | CWBorderPixel | CWColormap, &attrs);
  } else {
    win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWBackPixel, &attrs);
  }
  if (kind == "round") {
    // The disc as one rectangle per row.
    std::vector<XRectangle> rows;
    for (int row = 0; row < h; ++row) {
      int first = -1, last = -1;
      for (int col = 0; col < w; ++col)
        if (inside_disc(col, row, w, h)) {
          if (first < 0) first = col;
          last = col;
        }
      if (first >= 0) rows.push_back({short(first), short(row), (unsigned short)(last - first + 1), 1});
    }
    XShapeCombineRectangles(dpy, win, ShapeBounding, 0, 0, rows.data(), int(rows.size()), ShapeSet, Unsorted);
  }
  if (kind == "cursor") give_pointer(dpy, win);
  XStoreName(dpy, win, argv[6]);
  XClassHint hint{const_cast<char*>("pattern"), const_cast<char*>("PatternWindow")};
  XSetClassHint(dpy, win, &hint);
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x;
  size.y = y;
  size.width = w;
  size.height = h;
  XSetWMNormalHints(dpy, win, &size);
  XSelectInput(dpy, win, ExposureMask | StructureNotifyMask);
  XMapWindow(dpy, win);
  for (XEvent e;;) {
    XNextEvent(dpy, &e);
    if (e.type == MapNotify) break;
  }
  XMoveWindow(dpy, win, x, y);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  std::printf("%lu\n", static_cast<unsigned long>(win));
  std::fflush(stdout);
  for (long frame = 0;; ++frame) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
    if (kind == "argb") {
      // Premultiplied: opaque green inside the disc, nothing at all outside it.
      std::vector<std::uint32_t> pixels(std::size_t(w) * h);
      for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col)
          pixels[row * w + col] = inside_disc(col, row, w, h) ? 0xff00ff00 : 0;
      XImage* img = XCreateImage(dpy, argb.visual, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                                 unsigned(w), unsigned(h), 32, w * 4);
      XPutImage(dpy, win, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
      img->data = nullptr;  // the pixels are ours
      XDestroyImage(img);
    } else if (plain) {
      XSetForeground(dpy, gc, solid);
      XFillRectangle(dpy, win, gc, 0, 0, w, h);
    } else {
      XSetForeground(dpy, gc, 0x808080);
      XFillRectangle(dpy, win, gc, 0, 0, w, h);
      XSetForeground(dpy, gc, 0xffffff);
      int bar = w / 8;
      XFillRectangle(dpy, win, gc, int((frame * 8) % (w + bar)) - bar, 0, bar, h);
    }
    XFlush(dpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}
