// The global-shortcut service on X11 (passive key grabs on the root window, on a connection and
// thread of its own) and its refusal where no grab is possible. Grabs are made with checked XCB
// requests on the Xlib connection, so a key another program holds is a refusal for that one
// registration, never a process-wide X error.
#include "shell/services/global_shortcuts/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#undef Status  // Xlib's macro; the project's Status is meant below

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/tracked_threads.h"
#include "platform/x11/keysym_name.h"

namespace pravik::shell::global_shortcuts {
namespace {

constexpr std::string_view kTarget = "vakro_app_lib::shortcut::shell";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool wayland_session() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wd && *wd) || (type && std::strcmp(type, "wayland") == 0);
}

// Whether the desktop portal offers GlobalShortcuts; nothing is started for it.
bool portal_offers_global_shortcuts() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* v =
      g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"),
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  const bool offered = v != nullptr;
  if (v) g_variant_unref(v);
  if (err) g_error_free(err);
  g_object_unref(bus);
  return offered;
}

struct Registration {
  Accelerator acc;
  ShortcutCallback callback;
  std::vector<std::pair<unsigned, unsigned>> grabs;  // (keycode, modifier mask)
  unsigned keycode = 0;
  unsigned mask = 0;
};

class X11Grabber {
 public:
  ~X11Grabber() {
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  Status open() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return make_error("no X11 display answers");
    conn_ = XGetXCBConnection(dpy_);
    root_ = DefaultRootWindow(dpy_);
    XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
    load_masks();
    if (::pipe2(wake_, O_CLOEXEC) != 0) return make_error("no wake-up pipe");
    auto t = try_start_thread("the global shortcuts", [this] { run(); });
    if (!t) return make_error("the system refused a thread for the shortcuts");
    thread_ = std::move(*t);
    return {};
  }

  bool has(const Accelerator& a) {
    std::lock_guard lock(mutex_);
    for (const auto& r : regs_)
      if (r->acc == a) return true;
    return false;
  }

  Status add(const Accelerator& a, ShortcutCallback cb) {
    std::lock_guard lock(mutex_);
    auto reg = std::make_unique<Registration>();
    reg->acc = a;
    reg->callback = std::move(cb);
    reg->keycode = XKeysymToKeycode(dpy_, a.keysym);
    if (reg->keycode == 0) return make_error("no key of this keyboard produces " + format_accelerator(a));
    reg->mask = mask_of(a.modifiers);
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), numlock_, LockMask | numlock_}) {
      const unsigned m = reg->mask | extra;
      auto cookie = xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(m),
                                         static_cast<xcb_keycode_t>(reg->keycode), XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
        const bool taken = e->error_code == 10;  // BadAccess
        std::free(e);
        for (auto [kc, mm] : reg->grabs)
          xcb_ungrab_key(conn_, static_cast<xcb_keycode_t>(kc), root_, static_cast<std::uint16_t>(mm));
        xcb_flush(conn_);
        return make_error(taken ? "another program already uses these keys"
                                : "the X server refused to grab these keys");
      }
      reg->grabs.emplace_back(reg->keycode, m);
    }
    xcb_flush(conn_);
    regs_.push_back(std::move(reg));
    return {};
  }

  Status remove(const Accelerator& a) {
    std::lock_guard lock(mutex_);
    for (auto it = regs_.begin(); it != regs_.end(); ++it) {
      if ((*it)->acc != a) continue;
      for (auto [kc, m] : (*it)->grabs)
        xcb_ungrab_key(conn_, static_cast<xcb_keycode_t>(kc), root_, static_cast<std::uint16_t>(m));
      xcb_flush(conn_);
      if (active_ == it->get()) active_ = nullptr;
      regs_.erase(it);
      return {};
    }
    return make_error("it is not registered");
  }

  void clear() {
    std::vector<Accelerator> all;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : regs_) all.push_back(r->acc);
    }
    for (const auto& a : all) (void)remove(a);
  }

 private:
  unsigned mask_of(std::uint32_t m) const {
    unsigned mask = 0;
    if (m & Accelerator::kShift) mask |= ShiftMask;
    if (m & Accelerator::kCtrl) mask |= ControlMask;
    if (m & Accelerator::kAlt) mask |= alt_;
    if (m & Accelerator::kSuper) mask |= super_;
    return mask;
  }

  void load_masks() {
    XModifierKeymap* mm = XGetModifierMapping(dpy_);
    if (!mm) return;
    unsigned alt = 0, super = 0, num = 0;
    for (int i = 3; i < 8; ++i)
      for (int j = 0; j < mm->max_keypermod; ++j) {
        KeyCode kc = mm->modifiermap[i * mm->max_keypermod + j];
        if (!kc) continue;
        KeySym s = XkbKeycodeToKeysym(dpy_, kc, 0, 0);
        if (s == XK_Alt_L || s == XK_Alt_R || s == XK_Meta_L || s == XK_Meta_R) alt |= 1u << i;
        if (s == XK_Super_L || s == XK_Super_R) super |= 1u << i;
        if (s == XK_Num_Lock) num |= 1u << i;
      }
    XFreeModifiermap(mm);
    if (alt) alt_ = alt;
    if (super) super_ = super;
    if (num) numlock_ = num;
  }

  void run() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        deliver(ev.xkey.keycode, ev.xkey.state, ev.type == KeyPress);
      }
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {xfd, POLLIN, 0}};
      if (::poll(fds, 2, 500) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents & (POLLERR | POLLHUP)) return;
    }
  }

  void deliver(unsigned keycode, unsigned state, bool press) {
    ShortcutCallback cb;
    Accelerator acc;
    {
      std::lock_guard lock(mutex_);
      const unsigned clean =
          state & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) &
          ~(numlock_ | static_cast<unsigned>(LockMask));
      if (press) {
        for (const auto& r : regs_)
          if (r->keycode == keycode && r->mask == clean) {
            active_ = r.get();
            break;
          }
        if (!active_ || active_->keycode != keycode) return;
      } else if (!active_ || active_->keycode != keycode) {
        return;
      }
      cb = active_->callback;
      acc = active_->acc;
      if (!press) active_ = nullptr;
    }
    if (cb) cb(acc, press ? ShortcutState::Pressed : ShortcutState::Released);
  }

  Display* dpy_ = nullptr;
  xcb_connection_t* conn_ = nullptr;
  Window root_ = 0;
  unsigned alt_ = Mod1Mask, super_ = Mod4Mask, numlock_ = Mod2Mask;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Registration>> regs_;
  Registration* active_ = nullptr;
};

// The desktop portal's GlobalShortcuts interface (Wayland desktops that offer it): one session on a
// thread of its own with its own GLib context; Activated and Deactivated signals are the press and
// the release. The portal binds a whole list at once, so every change binds the current list in a
// fresh session; each shortcut's id comes from its keys, so the desktop recognises it again and
// does not ask twice.
class PortalShortcuts {
 public:
  ~PortalShortcuts() {
    if (loop_) {
      g_main_context_invoke(
          ctx_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (bus_) g_object_unref(bus_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  Status open() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<Status> started;
    auto done = started.get_future();
    auto t = try_start_thread("the global shortcuts", [this, &started] {
      g_main_context_push_thread_default(ctx_);
      Status st = connect();
      started.set_value(st);
      if (st.ok()) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    if (!t) {
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      return make_error("the system refused a thread for the shortcuts");
    }
    thread_ = std::move(*t);
    Status st = done.get();
    if (!st.ok()) {
      thread_.join();
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    return st;
  }

  bool has(const Accelerator& a) {
    std::lock_guard lock(mutex_);
    for (const auto& r : regs_)
      if (r.acc == a) return true;
    return false;
  }

  Status add(const Accelerator& a, ShortcutCallback cb) {
    {
      std::lock_guard lock(mutex_);
      regs_.push_back({a, std::move(cb), shortcut_id(a)});
    }
    Status st = on_thread([this] { return bind_all(); });
    if (!st.ok()) {
      std::lock_guard lock(mutex_);
      std::erase_if(regs_, [&](const Reg& r) { return r.acc == a; });
    }
    return st;
  }

  void clear() {
    {
      std::lock_guard lock(mutex_);
      regs_.clear();
    }
    (void)on_thread([this] { return bind_all(); });
  }

  // Whether the portal can open a shortcuts session at all. Its front end may list the interface
  // with no backend of this desktop behind it (GNOME's has none), and then every session fails.
  Status opens_sessions() {
    return on_thread([this]() -> Status {
      auto session = create_session();
      if (!session) return session.error();
      close_session(*session);
      return {};
    });
  }

  Status remove(const Accelerator& a) {
    {
      std::lock_guard lock(mutex_);
      if (std::erase_if(regs_, [&](const Reg& r) { return r.acc == a; }) == 0)
        return make_error("it is not registered");
    }
    return on_thread([this] { return bind_all(); });
  }

 private:
  struct Reg {
    Accelerator acc;
    ShortcutCallback callback;
    std::string id;
  };

  static std::string shortcut_id(const Accelerator& a) {
    std::string id = "pravik";
    for (char c : format_accelerator(a)) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return id;
  }

  static std::string trigger(const Accelerator& a) {
    std::string t;
    if (a.modifiers & Accelerator::kCtrl) t += "CTRL+";
    if (a.modifiers & Accelerator::kAlt) t += "ALT+";
    if (a.modifiers & Accelerator::kShift) t += "SHIFT+";
    if (a.modifiers & Accelerator::kSuper) t += "LOGO+";
    return t + x11::keysym_name(a.keysym);
  }

  Status on_thread(std::function<Status()> job) {
    std::promise<Status> p;
    auto f = p.get_future();
    struct Call {
      std::function<Status()> job;
      std::promise<Status>* p;
    };
    auto* call = new Call{std::move(job), &p};
    g_main_context_invoke(
        ctx_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->p->set_value(c->job());
          delete c;
          return G_SOURCE_REMOVE;
        },
        call);
    return f.get();
  }

  // A portal request: calls the method and waits, on this thread's context, for its Response.
  Result<GVariant*> request(const char* method, GVariant* params, const std::string& token,
                            std::chrono::seconds limit) {
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
    for (char& c : sender)
      if (c == '.') c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    struct Answer {
      bool done = false;
      guint32 code = 2;
      GVariant* results = nullptr;
    } answer;
    // Subscribed before the call: the bus sees the match rule before the request can answer.
    guint sub = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
           gpointer d) {
          auto* a = static_cast<Answer*>(d);
          g_variant_get(p, "(u@a{sv})", &a->code, &a->results);
          a->done = true;
        },
        &answer, nullptr);
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.portal.GlobalShortcuts", method, params, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      std::string why = err ? err->message : "no answer";
      if (err) g_error_free(err);
      g_dbus_connection_signal_unsubscribe(bus_, sub);
      return make_error("the desktop portal refused " + std::string(method) + ": " + why);
    }
    g_variant_unref(r);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!answer.done && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(ctx_, FALSE)) g_usleep(10000);
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    if (!answer.done) return make_error("the desktop portal did not answer " + std::string(method));
    if (answer.code != 0) {
      if (answer.results) g_variant_unref(answer.results);
      return make_error(answer.code == 1 ? "the desktop did not allow the shortcuts"
                                         : "the desktop portal failed " + std::string(method));
    }
    return answer.results;
  }

  Status connect() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      std::string why = err ? err->message : "no session bus";
      if (err) g_error_free(err);
      return make_error(why);
    }
    for (const char* member : {"Activated", "Deactivated"}) {
      g_dbus_connection_signal_subscribe(
          bus_, nullptr, "org.freedesktop.portal.GlobalShortcuts", member, "/org/freedesktop/portal/desktop",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* p,
             gpointer self) {
            const gchar* session = nullptr;
            const gchar* id = nullptr;
            g_variant_get_child(p, 0, "&o", &session);
            g_variant_get_child(p, 1, "&s", &id);
            static_cast<PortalShortcuts*>(self)->deliver(session, id, std::strcmp(signal, "Activated") == 0);
          },
          this, nullptr);
    }
    return {};
  }

  void deliver(const char* session, const char* id, bool pressed) {
    ShortcutCallback cb;
    Accelerator acc;
    {
      std::lock_guard lock(mutex_);
      if (!session || session_ != session) return;
      for (const auto& r : regs_)
        if (r.id == id) {
          cb = r.callback;
          acc = r.acc;
        }
    }
    if (cb) cb(acc, pressed ? ShortcutState::Pressed : ShortcutState::Released);
  }

  Result<std::string> create_session() {
    const std::string token = "pravik" + std::to_string(++counter_);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    auto created = request("CreateSession", g_variant_new("(a{sv})", &opts), token, std::chrono::seconds(10));
    if (!created) return created.error();
    const gchar* handle = nullptr;
    std::string session;
    if (*created && g_variant_lookup(*created, "session_handle", "&s", &handle)) session = handle;
    if (*created) g_variant_unref(*created);
    if (session.empty()) return make_error("the desktop portal gave no session");
    return session;
  }

  void close_session(const std::string& session) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", session.c_str(),
                                              "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  Status bind_all() {
    if (!session_.empty()) {
      close_session(session_);
      std::lock_guard lock(mutex_);
      session_.clear();
    }
    std::vector<Reg> regs;
    {
      std::lock_guard lock(mutex_);
      regs = regs_;
    }
    if (regs.empty()) return {};
    auto created = create_session();
    if (!created) return created.error();
    const std::string session = *created;

    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& r : regs) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description",
                            g_variant_new_string(("Pravik: " + format_accelerator(r.acc)).c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(trigger(r.acc).c_str()));
      g_variant_builder_add(&list, "(sa{sv})", r.id.c_str(), &props);
    }
    const std::string bind_token = "pravik" + std::to_string(++counter_);
    GVariantBuilder bind_opts;
    g_variant_builder_init(&bind_opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bind_opts, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
    // Binding may show the user a dialog: give them time.
    auto bound =
        request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &bind_opts),
                bind_token, std::chrono::seconds(120));
    if (!bound) return bound.error();
    if (*bound) g_variant_unref(*bound);
    std::lock_guard lock(mutex_);
    session_ = session;
    return {};
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Reg> regs_;
  std::string session_;
  unsigned counter_ = 0;
};

struct Service {
  std::mutex mutex;
  bool probed = false;
  Status why_not;
  std::unique_ptr<X11Grabber> x11;
  std::unique_ptr<PortalShortcuts> portal;
};

Service& service() {
  static Service* s = new Service();  // lives to the end of the process: its thread may still deliver
  return *s;
}

}  // namespace

std::string desktop_shortcut_advice() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string desktop = d ? lower(d) : "";
  if (desktop.find("gnome") != std::string::npos)
    return "open Settings › Keyboard › View and Customize Shortcuts › Custom Shortcuts, choose Add Shortcut, "
           "and give the command 'pravik --toggle-transcription' the keys you want";
  if (desktop.find("kde") != std::string::npos)
    return "open System Settings › Shortcuts, choose Add New › Command or Script, and give the command "
           "'pravik --toggle-transcription' the keys you want";
  return "give 'pravik --toggle-transcription' a shortcut in your desktop's keyboard settings";
}

namespace {

// Chooses and opens the backend once; later calls give the same answer.
Status ensure_open() {
  Service& s = service();
  std::lock_guard lock(s.mutex);
  if (s.probed) return s.why_not;
  s.probed = true;
  const char* display = std::getenv("DISPLAY");
  if (!wayland_session() && display && *display) {
    auto g = std::make_unique<X11Grabber>();
    if (Status st = g->open(); st.ok()) {
      s.x11 = std::move(g);
      return s.why_not = {};
    } else {
      return s.why_not = make_error("Global shortcuts are not available: " + st.message() +
                                    ". Start Pravik inside your desktop session.");
    }
  }
  if (wayland_session() && portal_offers_global_shortcuts()) {
    auto p = std::make_unique<PortalShortcuts>();
    if (Status st = p->open(); !st.ok())
      return s.why_not =
                 make_error("Global shortcuts are not available: the desktop portal cannot be reached (" +
                            st.message() + ").");
    if (Status st = p->opens_sessions(); st.ok()) {
      s.portal = std::move(p);
      return s.why_not = {};
    } else {
      log::info(kTarget, "The desktop portal lists global shortcuts but opens no session for them: {}.",
                st.message());
    }
  }
  if (wayland_session())
    return s.why_not = make_error(
               "Global shortcuts are not available: this Wayland desktop does not offer the GlobalShortcuts "
               "portal. Choose the built-in key library in Settings (it needs your user in the 'input' "
               "group), or " +
               desktop_shortcut_advice() + ".");
  return s.why_not = make_error(
             "Global shortcuts are not available: there is no X11 display and no Wayland desktop. Start "
             "Pravik inside your desktop session.");
}

struct Named {
  const char* word;
  unsigned long sym;
};
constexpr Named kNamedKeys[] = {
    {"space", XK_space},
    {"enter", XK_Return},
    {"return", XK_Return},
    {"escape", XK_Escape},
    {"esc", XK_Escape},
    {"tab", XK_Tab},
    {"backspace", XK_BackSpace},
    {"delete", XK_BackSpace},
    {"del", XK_Delete},
    {"forwarddelete", XK_Delete},
    {"insert", XK_Insert},
    {"ins", XK_Insert},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Prior},
    {"pagedown", XK_Next},
    {"left", XK_Left},
    {"right", XK_Right},
    {"up", XK_Up},
    {"down", XK_Down},
    {"minus", XK_minus},
    {"-", XK_minus},
    {"equal", XK_equal},
    {"=", XK_equal},
    {"comma", XK_comma},
    {",", XK_comma},
    {"period", XK_period},
    {".", XK_period},
    {"slash", XK_slash},
    {"/", XK_slash},
    {"semicolon", XK_semicolon},
    {";", XK_semicolon},
    {"quote", XK_apostrophe},
    {"'", XK_apostrophe},
    {"backslash", XK_backslash},
    {"\\", XK_backslash},
    {"grave", XK_grave},
    {"`", XK_grave},
    {"leftbracket", XK_bracketleft},
    {"[", XK_bracketleft},
    {"rightbracket", XK_bracketright},
    {"]", XK_bracketright},
    {"pause", XK_Pause},
    {"printscreen", XK_Print},
    {"menu", XK_Menu},
    {"contextmenu", XK_Menu},
    {"capslock", XK_Caps_Lock},
    {"scrolllock", XK_Scroll_Lock},
    {"numlock", XK_Num_Lock},
};

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  bool have_key = false;
  std::size_t start = 0;
  const std::string_view whole = trim(text);
  if (whole.empty()) return make_error("empty shortcut");
  while (start <= whole.size()) {
    std::size_t plus = whole.find('+', start);
    if (plus == std::string_view::npos) plus = whole.size();
    const std::string original(trim(whole.substr(start, plus - start)));
    std::string part = lower(original);
    start = plus + 1;
    if (part.empty()) return make_error("a part of the shortcut is empty");
    std::string base = part;
    for (const char* side : {"_left", "_right"})
      if (base.size() > std::strlen(side) && base.ends_with(side))
        base.resize(base.size() - std::strlen(side));
    if (base == "ctrl" || base == "control") {
      a.modifiers |= Accelerator::kCtrl;
    } else if (base == "alt" || base == "option" || base == "opt") {
      a.modifiers |= Accelerator::kAlt;
    } else if (base == "shift") {
      a.modifiers |= Accelerator::kShift;
    } else if (base == "super" || base == "cmd" || base == "command" || base == "meta" || base == "win" ||
               base == "windows") {
      a.modifiers |= Accelerator::kSuper;
    } else {
      if (have_key) return make_error("more than one key: '" + part + "'");
      unsigned long sym = NoSymbol;
      for (const auto& n : kNamedKeys)
        if (part == n.word) sym = n.sym;
      if (sym == NoSymbol && part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0])))
        sym = static_cast<unsigned char>(part[0]);
      if (sym == NoSymbol && part.size() >= 2 && part[0] == 'f' &&
          std::isdigit(static_cast<unsigned char>(part[1]))) {
        int n = std::atoi(part.c_str() + 1);
        if (n >= 1 && n <= 24) sym = XK_F1 + static_cast<unsigned long>(n - 1);
      }
      // A name with a control character (a NUL would cut it short) is no key name.
      const bool printable = std::none_of(original.begin(), original.end(),
                                          [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      if (sym == NoSymbol && printable) sym = XStringToKeysym(original.c_str());
      if (sym == NoSymbol) return make_error("unknown key '" + part + "'");
      // One key, one value: "K" and "k" are the same key with or without Shift.
      KeySym lower_sym = sym, upper_sym = sym;
      XConvertCase(sym, &lower_sym, &upper_sym);
      sym = lower_sym;
      a.keysym = static_cast<std::uint32_t>(sym);
      have_key = true;
    }
  }
  if (!have_key) return make_error("the shortcut has no key besides its modifiers");
  return a;
}

std::string format_accelerator(const Accelerator& a) {
  std::string out;
  if (a.modifiers & Accelerator::kCtrl) out += "Ctrl+";
  if (a.modifiers & Accelerator::kAlt) out += "Alt+";
  if (a.modifiers & Accelerator::kShift) out += "Shift+";
  if (a.modifiers & Accelerator::kSuper) out += "Super+";
  // The service's own word where it has one ("del", not the keysym name "Delete", which the
  // service reads as the key that deletes backwards), so the text reads back as the same keys.
  for (const auto& n : kNamedKeys)
    if (n.sym == a.keysym) return out + n.word;
  const std::string name = x11::keysym_name(a.keysym);
  out += name.empty() ? "?" : name;
  return out;
}

Status availability() {
  return ensure_open();
}

bool is_registered(const Accelerator& a) {
  if (!ensure_open().ok()) return false;
  return service().x11 ? service().x11->has(a) : service().portal->has(a);
}

Status register_shortcut(const Accelerator& a, ShortcutCallback callback) {
  if (Status st = ensure_open(); !st.ok()) return st;
  return service().x11 ? service().x11->add(a, std::move(callback))
                       : service().portal->add(a, std::move(callback));
}

Status unregister_shortcut(const Accelerator& a) {
  if (Status st = ensure_open(); !st.ok()) return st;
  return service().x11 ? service().x11->remove(a) : service().portal->remove(a);
}

void unregister_all() {
  if (!ensure_open().ok()) return;
  if (service().x11) {
    service().x11->clear();
    return;
  }
  service().portal->clear();
}

void register_service(ServiceRegistry& services, const ServiceEnv&) {
  services.add("global-shortcut", [](ServiceCall call) {
    // Pages see the registrations; they make none of their own (the shortcut subsystem owns them).
    if (call.command == "is_registered") {
      std::string text =
          call.args.is_object() && call.args.contains("shortcut") && call.args["shortcut"].is_string()
              ? call.args["shortcut"].get<std::string>()
              : std::string();
      auto a = parse_accelerator(text);
      return call.reply(Outcome::success(a.ok() && is_registered(*a)));
    }
    if (call.command == "unregister" || call.command == "unregister_all")
      return call.reply(Outcome::success(nullptr));
    Status st = availability();
    call.reply(Outcome::failure(st.ok() ? "plugin:global-shortcut|" + call.command +
                                              ": shortcuts are registered by the application"
                                        : st.message()));
  });
  (void)kTarget;
}

}  // namespace pravik::shell::global_shortcuts
