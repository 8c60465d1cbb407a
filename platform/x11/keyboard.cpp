// XTest key events. Each event is flushed and synced, so a later event can never overtake it and
// a refused event shows up at once.
#include "platform/x11/keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's Status macro would hide the project's Status type.
#undef Status

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/x11/keysym_name.h"

namespace pravik::x11 {
namespace {

::Display* dpy(void* d) {
  return static_cast<::Display*>(d);
}

std::string window_text(::Display* d, Window w, const char* property, Atom type) {
  Atom prop = XInternAtom(d, property, False);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

}  // namespace

unsigned long keysym_for(char32_t c) {
  if (c == '\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000UL | c;
}

Result<std::unique_ptr<XTestKeyboard>> XTestKeyboard::open(const char* display_name) {
  ::Display* d = XOpenDisplay(display_name);
  if (!d) return make_error("there is no X display to send keys to");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return make_error("the X server does not offer the XTest extension for synthetic keys");
  }
  return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(d));
}

XTestKeyboard::~XTestKeyboard() {
  XCloseDisplay(dpy(display_));
}

Status XTestKeyboard::key(unsigned long keysym, bool down) {
  KeyCode kc = XKeysymToKeycode(dpy(display_), KeySym(keysym));
  if (kc == 0) {
    const std::string name = keysym_name(keysym);
    return make_error("the key " + (name.empty() ? std::string("?") : name) +
                      " is not on this keyboard's layout");
  }
  if (!XTestFakeKeyEvent(dpy(display_), kc, down ? True : False, CurrentTime))
    return make_error("the X server refused the key event");
  XSync(dpy(display_), False);
  return {};
}

Status XTestKeyboard::press(unsigned long keysym) {
  return key(keysym, true);
}

Status XTestKeyboard::release(unsigned long keysym) {
  return key(keysym, false);
}

Status XTestKeyboard::type_text(const std::string& utf8, const std::function<void(int ms)>& wait) {
  ::Display* d = dpy(display_);
  auto pause = [&](int ms) {
    if (wait)
      wait(ms);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
  if (!map) return make_error("the keyboard layout could not be read");
  // Where each keysym sits (key code, shift level), and the key codes with nothing on them.
  std::map<KeySym, std::pair<int, int>> layout;
  std::vector<int> spares;
  for (int kc = max; kc >= min; --kc) {
    KeySym* syms = map + (kc - min) * per;
    bool empty = true;
    for (int l = 0; l < per; ++l)
      if (syms[l] != NoSymbol) empty = false;
    if (empty) spares.push_back(kc);
    for (int l = std::min(per, 2) - 1; l >= 0; --l)
      if (syms[l] != NoSymbol) layout[syms[l]] = {kc, l};
  }
  XFree(map);
  std::map<KeySym, int> bound;  // keysyms bound to spare key codes for now
  auto unbind_all = [&] {
    if (bound.empty()) return;
    pause(60);  // the application reads the temporary layout while it handles the keys
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (const auto& b : bound) XChangeKeyboardMapping(d, b.second, 2, none, 1);
    XSync(d, False);
    bound.clear();
  };
  auto click = [&](int kc) -> Status {
    if (!XTestFakeKeyEvent(d, KeyCode(kc), True, CurrentTime) ||
        !XTestFakeKeyEvent(d, KeyCode(kc), False, CurrentTime))
      return make_error("the X server refused the key event");
    XSync(d, False);
    return {};
  };
  Status result;
  for (char32_t c : decode_utf8(utf8)) {
    KeySym ks = KeySym(keysym_for(c));
    if (ks == 0) continue;
    if (auto at = layout.find(ks); at != layout.end()) {
      bool shifted = at->second.second == 1;
      if (shifted)
        if (Status st = press(XK_Shift_L); !st.ok()) {
          result = st;
          break;
        }
      Status st = click(at->second.first);
      if (shifted) (void)release(XK_Shift_L);
      if (!st.ok()) {
        result = st;
        break;
      }
      continue;
    }
    // Not on the layout: bind it to a spare key code until the text is typed.
    auto b = bound.find(ks);
    if (b == bound.end()) {
      if (spares.empty()) {
        result = make_error("the keyboard layout has no spare key to type a character it lacks");
        break;
      }
      if (bound.size() == spares.size()) unbind_all();
      int kc = spares[bound.size()];
      KeySym pair[2] = {ks, ks};
      XChangeKeyboardMapping(d, kc, 2, pair, 1);
      XSync(d, False);
      pause(20);
      b = bound.emplace(ks, kc).first;
    }
    if (Status st = click(b->second); !st.ok()) {
      result = st;
      break;
    }
  }
  unbind_all();
  return result;
}

std::optional<std::vector<unsigned long>> XTestKeyboard::held_keysyms() {
  ::Display* d = dpy(display_);
  char keys[32] = {};
  if (!XQueryKeymap(d, keys)) return std::nullopt;
  std::vector<unsigned long> out;
  for (int byte = 0; byte < 32; ++byte)
    for (int bit = 0; bit < 8; ++bit)
      if (keys[byte] & (1 << bit)) {
        const auto kc = KeyCode(byte * 8 + bit);
        const KeySym ks = XkbKeycodeToKeysym(d, kc, 0, 0);
        // A key with nothing on it is still a key down.
        out.push_back(ks == NoSymbol ? 0x1000000UL + kc : ks);
      }
  return out;
}

std::string XTestKeyboard::active_window() {
  ::Display* d = dpy(display_);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  if (active == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window w = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &actual, &format, &n,
                         &after, &data) == Success &&
      data) {
    if (n == 1) w = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  if (!w) return {};
  std::string title = window_text(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  std::string cls = window_text(d, w, "WM_CLASS", XA_STRING);
  if (auto z = cls.find('\0'); z != std::string::npos) cls = cls.substr(z + 1);
  while (!cls.empty() && cls.back() == '\0') cls.pop_back();
  return title + (cls.empty() ? "" : " (" + cls + ")");
}

std::optional<std::pair<std::string, std::string>> XTestKeyboard::focused_class() {
  ::Display* d = dpy(display_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // Toolkits put the focus on a child of the client window (xterm's text area, for one).
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(d, focus, &hint)) {
      std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "",
                                              hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return out;
    }
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == None) break;
    focus = parent;
  }
  return std::nullopt;
}

}  // namespace pravik::x11
