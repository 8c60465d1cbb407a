// The input watcher (see input.h): a thread polling XInput2's raw button and key presses on the root
// window, each placed where the pointer is. The wheel's buttons are not presses, and a key counts
// only with Control or Super held, so what the user types stays unseen.
#include "recorder/input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include "base/tracked_threads.h"
// Xlib names its return type Status, as the project names its own.
#undef Status

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "recorder/capture.h"

namespace recorder {
namespace {

// Xlib forms the name of a Unicode keysym that has none of its own ("U20AC") in memory its caller
// must free; every other name is its own table's.
std::string keysym_name(KeySym sym) {
  const char* name = XKeysymToString(sym);
  if (!name) return {};
  std::string out = name;
  if (sym >= 0x01000100 && sym <= 0x0110FFFF) {
    const unsigned long code = sym & 0xFFFFFF;
    char made[16];
    std::snprintf(made, sizeof made, code & 0xFF0000 ? "U%08lX" : "U%04lX", code);
    if (out == made) XFree(const_cast<char*>(name));
  }
  return out;
}

}  // namespace

InputWatcher::~InputWatcher() {
  stop();
  if (dpy_) XCloseDisplay(dpy_);
}

pravik::Status InputWatcher::open(bool keys) {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return pravik::make_error("Could not open the X display");
  int event = 0, error = 0;
  if (!XQueryExtension(dpy_, "XInputExtension", &opcode_, &event, &error))
    return pravik::make_error("The X server has no XInput extension");
  int major = 2, minor = 0;
  if (XIQueryVersion(dpy_, &major, &minor) != Success)
    return pravik::make_error("The X server has no XInput 2");
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawButtonPress);
  XISetMask(mask, XI_RawButtonRelease);
  if (keys) XISetMask(mask, XI_RawKeyPress);
  XIEventMask em{XIAllMasterDevices, int(sizeof mask), mask};
  XISelectEvents(dpy_, DefaultRootWindow(dpy_), &em, 1);
  XFlush(dpy_);
  keys_ = keys;
  return {};
}

pravik::Status InputWatcher::start(Sink sink) {
  sink_ = std::move(sink);
  auto t = pravik::try_start_thread("the presses' watcher", [this] { run(); });
  if (!t) return pravik::make_error("the system gave no thread for it");
  thread_ = std::move(*t);
  return {};
}

void InputWatcher::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void InputWatcher::run() {
  pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
  while (!stopping_) {
    if (!XPending(dpy_)) {
      ::poll(&pfd, 1, 50);
      continue;
    }
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(dpy_, &e.xcookie))
      continue;
    auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mods = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mods);
    InputNote note{InputNote::Kind::press, rx, ry, {}, steady_seconds()};
    bool send = false;
    // Buttons 4 to 7 are the wheel, not presses.
    if ((e.xcookie.evtype == XI_RawButtonPress || e.xcookie.evtype == XI_RawButtonRelease) &&
        raw->detail >= 1 && raw->detail <= 3) {
      note.kind = e.xcookie.evtype == XI_RawButtonPress ? InputNote::Kind::press : InputNote::Kind::release;
      send = true;
    } else if (e.xcookie.evtype == XI_RawKeyPress && keys_ && (mods & (ControlMask | Mod4Mask))) {
      KeySym sym = XkbKeycodeToKeysym(dpy_, KeyCode(raw->detail), 0, 0);
      const std::string name = sym == NoSymbol ? std::string() : keysym_name(sym);
      bool modifier = sym >= XK_Shift_L && sym <= XK_Hyper_R;
      if (!name.empty() && !modifier) {
        std::string key = name;
        if (key.size() == 1) key[0] = char(std::toupper(static_cast<unsigned char>(key[0])));
        note.kind = InputNote::Kind::key;
        note.label = std::string(mods & ControlMask ? "Ctrl+" : "") + (mods & Mod4Mask ? "Super+" : "") +
                     (mods & Mod1Mask ? "Alt+" : "") + (mods & ShiftMask ? "Shift+" : "") + key;
        send = true;
      }
    }
    XFreeEventData(dpy_, &e.xcookie);
    if (send) sink_(note);
  }
}

}  // namespace recorder
