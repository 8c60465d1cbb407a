// The X display and what can be recorded on it (see listing.h): opening the display with an error
// handler that skips windows vanishing while they are read, the RandR monitors, the client windows
// with their titles and frames, and the `windows` answer built from them.
#include "recorder/listing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

namespace recorder {
namespace {

// A property of type `type` as a list of 32-bit items (Xlib hands them over as longs).
std::vector<unsigned long> long_property(Display* dpy, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 65536, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string text_property(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, True);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (prop == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, prop, 0, 65536, False, utf8, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::string window_title(Display* dpy, Window w) {
  std::string t = text_property(dpy, w, "_NET_WM_NAME");
  if (!t.empty()) return t;
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    t = name;
    XFree(name);
  }
  return t;
}

int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

pravik::Result<Display*> open_x_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return pravik::make_error("No X display to record (DISPLAY is not set)");
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return pravik::make_error(std::string("Could not open the X display ") + name);
  // Windows come and go while they are looked at; a vanished one is skipped, not fatal.
  XSetErrorHandler(ignore_x_errors);
  return dpy;
}

std::vector<ScreenInfo> list_screens(Display* dpy) {
  std::vector<ScreenInfo> out;
  Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      // The output's XID stays the same while the monitor is plugged in; the index would not.
      std::uint32_t id =
          m.noutput > 0 ? static_cast<std::uint32_t>(m.outputs[0]) : static_cast<std::uint32_t>(i + 1);
      out.push_back({id, double(m.x), double(m.y), double(m.width), double(m.height)});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(dpy);
    out.push_back({1, 0, 0, double(WidthOfScreen(s)), double(HeightOfScreen(s))});
  }
  return out;
}

std::optional<WindowEntry> window_frame(Display* dpy, std::uint32_t id) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, id, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy, id, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
  WindowEntry e;
  e.id = id;
  e.x = x;
  e.y = y;
  e.width = attrs.width;
  e.height = attrs.height;
  return e;
}

std::vector<WindowEntry> list_windows(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  std::vector<unsigned long> ids = long_property(dpy, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (ids.empty()) ids = long_property(dpy, root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (ids.empty()) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, root, &r, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) ids.push_back(children[i]);
      if (children) XFree(children);
    }
  } else {
    // The stacking list runs bottom to top; the chooser wants the front window first.
  }
  std::vector<WindowEntry> out;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    Window w = *it;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable ||
        attrs.c_class != InputOutput || attrs.override_redirect)
      continue;
    auto frame = window_frame(dpy, static_cast<std::uint32_t>(w));
    if (!frame) continue;
    WindowEntry e = *frame;
    e.title = window_title(dpy, w);
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      if (hint.res_class) e.app = hint.res_class;
      if (hint.res_name) e.bundle = hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (e.app.empty() && e.title.empty()) continue;  // helper windows without a face
    if (e.app.empty()) e.app = e.title;
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json shareable_json(const std::vector<ScreenInfo>& screens,
                                      const std::vector<WindowEntry>& windows) {
  nlohmann::ordered_json d = nlohmann::ordered_json::array();
  for (const auto& s : screens)
    d.push_back({{"id", s.id}, {"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height}});
  nlohmann::ordered_json w = nlohmann::ordered_json::array();
  for (const auto& e : windows)
    w.push_back({{"id", e.id},
                 {"app", e.app},
                 {"bundle", e.bundle},
                 {"title", e.title},
                 {"x", e.x},
                 {"y", e.y},
                 {"width", e.width},
                 {"height", e.height}});
  return {{"displays", d}, {"windows", w}};
}

}  // namespace recorder
