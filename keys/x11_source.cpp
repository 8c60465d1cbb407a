// The X11 source: XInput2 raw events on the root window report every key and button of every
// device, modifier keys alone too, whichever window has the focus. Raw events cannot be swallowed,
// so the keyed hotkeys of the suppression set are also grabbed with the X server (on a separate XCB
// connection, so a refused grab is an answer, not a process-wide error): the front application
// then never receives them. Keys are named by the server's keymap (the label's keysym) and, where
// the keysym names no key, by their position.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
// X11's headers define Status as a macro, which would rename the project's result type.
#undef Status

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/tracked_threads.h"
#include "keys/sources_internal.h"

namespace pravik::keys {

constexpr std::string_view kTarget = "vakro_keys::x11";

std::optional<Modifiers> modifier_from_keysym(unsigned long sym) {
  switch (sym) {
    case XK_Shift_L:
      return mods::kShiftLeft;
    case XK_Shift_R:
      return mods::kShiftRight;
    case XK_Control_L:
      return mods::kCtrlLeft;
    case XK_Control_R:
      return mods::kCtrlRight;
    case XK_Alt_L:
    case XK_Meta_L:
      return mods::kAltLeft;
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return mods::kAltRight;  // AltGr
    case XK_Super_L:
      return mods::kSuperLeft;
    case XK_Super_R:
      return mods::kSuperRight;
    default:
      return std::nullopt;
  }
}

std::optional<Key> key_from_keysym(unsigned long sym) {
  auto offset = [](Key base, unsigned long d) {
    return static_cast<Key>(static_cast<int>(base) + static_cast<int>(d));
  };
  if (sym >= XK_a && sym <= XK_z) return offset(Key::A, sym - XK_a);
  if (sym >= XK_A && sym <= XK_Z) return offset(Key::A, sym - XK_A);
  if (sym >= XK_0 && sym <= XK_9) return offset(Key::Num0, sym - XK_0);
  if (sym >= XK_F1 && sym <= XK_F24) return offset(Key::F1, sym - XK_F1);
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return offset(Key::Keypad0, sym - XK_KP_0);
  switch (sym) {
    case XF86XK_AudioPlay:
      return Key::PlayPause;
    case XF86XK_AudioStop:
      return Key::Stop;
    case XF86XK_AudioPrev:
      return Key::PrevTrack;
    case XF86XK_AudioNext:
      return Key::NextTrack;
    case XK_space:
      return Key::Space;
    case XK_Return:
      return Key::Return;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return Key::Tab;
    case XK_Escape:
      return Key::Escape;
    case XK_BackSpace:
      return Key::Delete;
    case XK_Delete:
      return Key::ForwardDelete;
    case XK_Insert:
      return Key::Insert;
    case XK_Pause:
      return Key::Pause;
    case XK_Home:
      return Key::Home;
    case XK_End:
      return Key::End;
    case XK_Prior:
      return Key::PageUp;
    case XK_Next:
      return Key::PageDown;
    case XK_Left:
      return Key::Left;
    case XK_Right:
      return Key::Right;
    case XK_Up:
      return Key::Up;
    case XK_Down:
      return Key::Down;
    case XK_minus:
      return Key::Minus;
    case XK_equal:
      return Key::Equal;
    case XK_bracketleft:
      return Key::LeftBracket;
    case XK_bracketright:
      return Key::RightBracket;
    case XK_backslash:
      return Key::Backslash;
    case XK_semicolon:
      return Key::Semicolon;
    case XK_apostrophe:
      return Key::Quote;
    case XK_comma:
      return Key::Comma;
    case XK_period:
      return Key::Period;
    case XK_slash:
      return Key::Slash;
    case XK_grave:
      return Key::Grave;
    case XK_section:
      return Key::Section;
    case XK_yen:
      return Key::Yen;
    case XK_KP_Decimal:
      return Key::KeypadDecimal;
    case XK_KP_Multiply:
      return Key::KeypadMultiply;
    case XK_KP_Add:
      return Key::KeypadPlus;
    case XK_Clear:
      return Key::KeypadClear;
    case XK_KP_Divide:
      return Key::KeypadDivide;
    case XK_KP_Enter:
      return Key::KeypadEnter;
    case XK_KP_Subtract:
      return Key::KeypadMinus;
    case XK_KP_Equal:
      return Key::KeypadEquals;
    case XK_KP_Separator:
      return Key::KeypadComma;
    case XK_Caps_Lock:
      return Key::CapsLock;
    case XK_Scroll_Lock:
      return Key::ScrollLock;
    case XK_Num_Lock:
      return Key::NumLock;
    case XK_Print:
      return Key::PrintScreen;
    case XK_Menu:
      return Key::ContextMenu;
    default:
      return std::nullopt;
  }
}

namespace {

Key button_key(int button) {
  switch (button) {
    case 1:
      return Key::MouseLeft;
    case 2:
      return Key::MouseMiddle;
    case 3:
      return Key::MouseRight;
    case 8:
      return Key::MouseX1;
    default:
      return Key::MouseX2;  // 9
  }
}

// What each keycode of the server's keymap is, and which modifier masks Alt, Super and Num Lock use.
struct Keymap {
  std::array<std::optional<Key>, 256> keys{};
  std::array<std::optional<Modifiers>, 256> modifiers{};
  std::uint16_t alt_mask = Mod1Mask, super_mask = Mod4Mask, numlock_mask = Mod2Mask;

  void load(Display* dpy) {
    keys.fill(std::nullopt);
    modifiers.fill(std::nullopt);
    int min = 8, max = 255;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    for (int kc = min; kc <= max && kc < 256; ++kc) {
      KeySym sym = syms && per > 0 ? syms[(kc - min) * per] : NoSymbol;
      if (auto m = modifier_from_keysym(sym)) {
        modifiers[kc] = m;
      } else if (auto k = key_from_keysym(sym)) {
        keys[kc] = k;
      } else if (kc >= 8) {
        // No known label: the key's position on an evdev keymap.
        if (auto pm = modifier_from_evdev(kc - 8); pm && sym == NoSymbol)
          modifiers[kc] = pm;
        else if (auto pk = key_from_evdev(kc - 8); pk && !is_mouse_key(*pk))
          keys[kc] = pk;
      }
    }
    if (syms) XFree(syms);
    std::uint16_t alt = 0, super = 0, num = 0;
    if (XModifierKeymap* mm = XGetModifierMapping(dpy)) {
      for (int i = 3; i < 8; ++i) {
        for (int j = 0; j < mm->max_keypermod; ++j) {
          KeyCode kc = mm->modifiermap[i * mm->max_keypermod + j];
          if (!kc) continue;
          KeySym sym = XkbKeycodeToKeysym(dpy, kc, 0, 0);
          if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) alt |= 1u << i;
          if (sym == XK_Super_L || sym == XK_Super_R) super |= 1u << i;
          if (sym == XK_Num_Lock) num |= 1u << i;
        }
      }
      XFreeModifiermap(mm);
    }
    if (alt) alt_mask = alt;
    if (super) super_mask = super;
    if (num) numlock_mask = num;
  }
};

// The passive grabs that keep suppressed hotkeys from the front application.
struct Grabs {
  std::mutex mutex;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  Keymap keymap;  // a copy, refreshed with the listener's
  std::shared_ptr<SuppressionSet> set;
  std::set<std::pair<std::uint8_t, std::uint16_t>> held;  // (keycode, modifier mask)

  std::uint16_t mask_of(Modifiers m) const {
    std::uint16_t mask = 0;
    if (m & mods::kShift) mask |= XCB_MOD_MASK_SHIFT;
    if (m & mods::kCtrl) mask |= XCB_MOD_MASK_CONTROL;
    if (m & mods::kAlt) mask |= keymap.alt_mask;
    if (m & mods::kSuper) mask |= keymap.super_mask;
    return mask;
  }

  void sync() {
    std::lock_guard lock(mutex);
    if (!conn || !set) return;
    std::set<std::pair<std::uint8_t, std::uint16_t>> want;
    std::map<std::pair<std::uint8_t, std::uint16_t>, Hotkey> owner;
    for (const Hotkey& h : set->snapshot()) {
      // Modifier-only hotkeys, Fn and mouse buttons cannot be grabbed: they are only reported.
      if (!h.key || (h.modifiers & mods::kFn) || is_mouse_key(*h.key)) continue;
      const std::uint16_t mask = mask_of(h.modifiers);
      for (int kc = 8; kc < 256; ++kc) {
        if (keymap.keys[kc] != h.key) continue;
        for (std::uint16_t lock_bits :
             {std::uint16_t{0}, std::uint16_t{XCB_MOD_MASK_LOCK}, keymap.numlock_mask,
              static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | keymap.numlock_mask)}) {
          auto k =
              std::make_pair(static_cast<std::uint8_t>(kc), static_cast<std::uint16_t>(mask | lock_bits));
          want.insert(k);
          owner.emplace(k, h);
        }
      }
    }
    for (auto it = held.begin(); it != held.end();) {
      if (!want.count(*it)) {
        xcb_ungrab_key(conn, it->first, root, it->second);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    std::set<std::string> refused;
    for (const auto& k : want) {
      if (held.count(k)) continue;
      auto cookie =
          xcb_grab_key_checked(conn, 1, root, k.second, k.first, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* err = xcb_request_check(conn, cookie)) {
        refused.insert(display(owner[k]));
        std::free(err);
        continue;
      }
      held.insert(k);
    }
    xcb_flush(conn);
    for (const auto& name : refused)
      log::warn(kTarget,
                "Another program has grabbed {} with the X server; the shortcut still works here, but that "
                "program receives the keys too.",
                name);
  }

  void release_all() {
    std::lock_guard lock(mutex);
    if (!conn) return;
    for (const auto& k : held) xcb_ungrab_key(conn, k.first, root, k.second);
    held.clear();
    xcb_flush(conn);
  }
};

struct X11Source : KeyboardListener::Source {
  Display* dpy = nullptr;
  int xi_opcode = 0;
  Keymap keymap;
  InputTracker tracker;
  std::shared_ptr<Channel<KeyEvent>> events;
  std::shared_ptr<SuppressionSet> set;
  std::shared_ptr<Grabs> grabs = std::make_shared<Grabs>();
  int wake[2] = {-1, -1};
  std::thread thread;

  X11Source(std::shared_ptr<Channel<KeyEvent>> ev, std::shared_ptr<SuppressionSet> s)
      : tracker(s), events(std::move(ev)), set(std::move(s)) {}

  void seed() {
    char pressed[32];
    XQueryKeymap(dpy, pressed);
    Modifiers held = 0;
    for (int kc = 8; kc < 256; ++kc)
      if ((pressed[kc / 8] >> (kc % 8)) & 1)
        if (auto m = keymap.modifiers[kc]) held |= *m;
    Window root_ret, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    tracker.seed(held, mask & LockMask);
  }

  void handle_raw(int evtype, const XIRawEvent* re) {
    PhysicalEvent p;
    const bool key_event = evtype == XI_RawKeyPress || evtype == XI_RawKeyRelease;
    p.down = evtype == XI_RawKeyPress || evtype == XI_RawButtonPress;
    if (key_event) {
      const int kc = re->detail;
      if (kc < 0 || kc > 255) return;
      p.repeat = re->flags & XIKeyRepeat;
      if (auto m = keymap.modifiers[kc]) {
        p.kind = PhysicalEvent::Kind::modifier;
        p.modifier = *m;
      } else if (auto k = keymap.keys[kc]) {
        p.key = *k;
        p.kind = *k == Key::CapsLock ? PhysicalEvent::Kind::caps_lock : PhysicalEvent::Kind::key;
      } else {
        return;
      }
    } else {
      const int b = re->detail;
      if (b != 1 && b != 2 && b != 3 && b != 8 && b != 9) return;  // 4-7 are the scroll wheel
      p.kind = PhysicalEvent::Kind::button;
      p.key = button_key(b);
    }
    if (auto o = tracker.apply(p); o.event) events->send(*o.event);
  }

  void run() {
    const int xfd = ConnectionNumber(dpy);
    const int gfd = xcb_get_file_descriptor(grabs->conn);
    for (;;) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          keymap.load(dpy);
          {
            std::lock_guard lock(grabs->mutex);
            grabs->keymap = keymap;
          }
          // Only the grabs that changed are let go and taken again: releasing all first would let
          // a hotkey pressed meanwhile reach the front application.
          grabs->sync();
          continue;
        }
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != xi_opcode) continue;
        if (!XGetEventData(dpy, &ev.xcookie)) continue;
        handle_raw(ev.xcookie.evtype, static_cast<const XIRawEvent*>(ev.xcookie.data));
        XFreeEventData(dpy, &ev.xcookie);
      }
      pollfd fds[3] = {{wake[0], POLLIN, 0}, {xfd, POLLIN, 0}, {gfd, POLLIN, 0}};
      int n = ::poll(fds, 3, 500);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      // The grab connection receives the grabbed keys' core events; raw events already told us.
      while (xcb_generic_event_t* e = xcb_poll_for_event(grabs->conn)) std::free(e);
      if (xcb_connection_has_error(grabs->conn) || (fds[1].revents & (POLLERR | POLLHUP))) break;
    }
    events->close();
  }

  ~X11Source() override {
    if (set) set->set_on_change(nullptr);
    if (wake[1] >= 0) {
      char c = 1;
      (void)!::write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    grabs->release_all();
    {
      std::lock_guard lock(grabs->mutex);
      if (grabs->conn) xcb_disconnect(grabs->conn);
      grabs->conn = nullptr;
    }
    if (dpy) XCloseDisplay(dpy);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

VakroKeysError tap_error(std::string text) {
  return VakroKeysError{VakroKeysError::Kind::EventTapCreationFailed, std::move(text), {}};
}

}  // namespace

bool x11_available() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return false;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  int op, ev, err;
  const bool ok = XQueryExtension(dpy, "XInputExtension", &op, &ev, &err);
  XCloseDisplay(dpy);
  return ok;
}

KeysResult<SourcePtr> start_x11_source(std::shared_ptr<Channel<KeyEvent>> events,
                                       std::shared_ptr<SuppressionSet> set) {
  auto src = std::make_unique<X11Source>(std::move(events), set);
  src->dpy = XOpenDisplay(nullptr);
  if (!src->dpy)
    return tap_error("No X11 display answers (DISPLAY is not set, or the display refuses the connection)");
  int ev, err;
  if (!XQueryExtension(src->dpy, "XInputExtension", &src->xi_opcode, &ev, &err))
    return tap_error("The X server lacks the XInput2 extension");
  int major = 2, minor = 2;
  if (XIQueryVersion(src->dpy, &major, &minor) != Success)
    return tap_error("The X server's XInput extension is older than version 2.2");

  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XISetMask(mask_bits, XI_RawButtonPress);
  XISetMask(mask_bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof(mask_bits), mask_bits};
  XISelectEvents(src->dpy, DefaultRootWindow(src->dpy), &mask, 1);
  src->keymap.load(src->dpy);
  XSync(src->dpy, False);
  src->seed();

  int screen_no = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return tap_error("The X server refused a second connection for the key grabs");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  src->grabs->conn = conn;
  src->grabs->root = it.data->root;
  src->grabs->keymap = src->keymap;
  src->grabs->set = set;
  if (::pipe2(src->wake, O_CLOEXEC) != 0) return tap_error("Failed to create the wake-up pipe");
  if (set) {
    std::weak_ptr<Grabs> weak = src->grabs;
    set->set_on_change([weak] {
      if (auto g = weak.lock()) g->sync();
    });
    src->grabs->sync();
  }
  auto t = try_start_thread("the keyboard listener", [s = src.get()] { s->run(); });
  if (!t) return tap_error("The system gave no thread to listen to the keyboard with");
  src->thread = std::move(*t);
  return SourcePtr(std::move(src));
}

}  // namespace pravik::keys
