// The front application on X11 through the EWMH root-window properties. One display connection of
// its own, used under a mutex: callers may ask from any thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>

#include "platform/front_app/front_app.h"

namespace pravik::platform::front_app {
namespace {

class X11FrontApp : public FrontApp {
 public:
  explicit X11FrontApp(Display* d) : d_(d) {
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    clients_ = XInternAtom(d_, "_NET_CLIENT_LIST", False);
  }
  ~X11FrontApp() override { XCloseDisplay(d_); }

  std::optional<int32_t> active_pid() override {
    std::lock_guard l(mutex_);
    auto windows = window_property(DefaultRootWindow(d_), active_, XA_WINDOW);
    if (windows.empty() || windows[0] == 0) return std::nullopt;
    return pid_of(windows[0]);
  }

  std::optional<int32_t> focused_pid() override {
    std::lock_guard l(mutex_);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    // The focus may rest on a child of the client window: the owner is the first ancestor that
    // names its process.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
      if (auto pid = pid_of(focus)) return pid;
      Window root = None, parent = None, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d_, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    return std::nullopt;
  }

  bool activate(int32_t pid) override {
    std::lock_guard l(mutex_);
    const Window root = DefaultRootWindow(d_);
    for (unsigned long w : window_property(root, clients_, XA_WINDOW)) {
      if (pid_of(w) != pid) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = active_;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // source: a pager, so the window manager does not refuse the request
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      XFlush(d_);
      return true;
    }
    return false;
  }

 private:
  std::vector<unsigned long> window_property(Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::optional<int32_t> pid_of(Window w) {
    auto pids = window_property(w, pid_, XA_CARDINAL);
    if (pids.empty() || pids[0] < 1 || pids[0] > 0x7fffffff) return std::nullopt;
    return static_cast<int32_t>(pids[0]);
  }

  Display* d_;
  Atom active_, pid_, clients_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<FrontApp> open_x11() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::make_unique<X11FrontApp>(d);
}

}  // namespace pravik::platform::front_app
