// A test window for the recorder's end-to-end test: it paints a moving pattern (a white bar sweeping
// over grey) at 60 frames a second, or a solid colour, so that recordings can be checked frame by
// frame. Prints its window number once it is mapped, then runs until it is killed.
// Usage: pattern_window X Y WIDTH HEIGHT (pattern|red) TITLE
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT pattern|red TITLE\n", argv[0]);
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  bool red = std::string(argv[5]) == "red";
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = red ? 0xff0000 : 0x808080;
  // Placed where asked, with no window manager in the way.
  attrs.override_redirect = False;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel, &attrs);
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
    if (red) {
      XSetForeground(dpy, gc, 0xff0000);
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
