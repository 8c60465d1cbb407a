// Adapters from the X11 layer to the paste's desktop interfaces.
#include "app/paste/linux_desktop.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/config/app_dirs.h"
#include "app/paste/paste.h"
#include "base/log.h"
#include "platform/a11y/insert_watch.h"
#include "platform/portal/portal.h"
#include "platform/portal/remote_keyboard.h"
#include "platform/wayland/desktop.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/keyboard.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/global_shortcuts/global_shortcuts.h"
#include "shell/services/panels/panels.h"

namespace pravik::paste {
namespace {

constexpr auto kLog = log::app_target<"clipboard">;

class GtkDesktopClipboard : public DesktopClipboard {
 public:
  Result<ClipboardSnapshot> snapshot(std::size_t max_bytes) override {
    auto items = cb_.read_all(max_bytes);
    if (!items.ok()) return items.error();
    ClipboardSnapshot s;
    for (auto& i : *items)
      s.items.push_back({std::move(i.target), std::move(i.type), i.format, std::move(i.data)});
    return s;
  }
  Status restore(const ClipboardSnapshot& snapshot) override {
    std::vector<x11::ClipItem> items;
    for (const auto& i : snapshot.items) items.push_back({i.target, i.type, i.format, i.data});
    return cb_.offer(items);
  }
  Result<std::string> read_text() override { return cb_.read_text(); }
  Result<ClipboardImage> read_image() override {
    auto img = cb_.read_image();
    if (!img.ok()) return img.error();
    return ClipboardImage{img->width, img->height, std::move(img->rgba)};
  }
  Status write_text(const std::string& text) override { return cb_.write_text(text); }
  Status write_image(const ClipboardImage& image) override {
    return cb_.write_image({image.width, image.height, image.rgba});
  }
  Status clear() override { return cb_.clear(); }
  int64_t change_count() override { return cb_.changes(); }
  Result<int64_t> publish_promise(const std::string& text, const std::vector<std::string>& markers,
                                  PromiseEvents events) override {
    if (Status st =
            cb_.promise(text, markers, std::move(events.on_read), std::move(events.on_ownership_lost));
        !st.ok())
      return st.error();
    return cb_.changes();
  }
  Result<std::string> read_primary_text() override { return primary_.read_text(); }
  Status publish_primary(const std::string& text, std::function<void()> on_read) override {
    auto owned = std::make_shared<std::atomic<bool>>(true);
    primary_owned_ = owned;
    return primary_.promise(
        text, {},
        [on_read = std::move(on_read)](const std::string&) {
          if (on_read) on_read();
        },
        [owned] { owned->store(false); });
  }
  Status restore_primary(const std::string& text) override {
    auto owned = std::move(primary_owned_);
    if (!owned || !owned->load()) return make_error("another program took the primary selection");
    return text.empty() ? primary_.clear() : primary_.write_text(text);
  }

 private:
  x11::GtkClipboard cb_;
  x11::GtkClipboard primary_{x11::GtkClipboard::Selection::primary};
  std::shared_ptr<std::atomic<bool>> primary_owned_;
};

// X keysyms of the keys the chords use.
unsigned long keysym(Key k) {
  switch (k) {
    case Key::control:
      return 0xffe3;  // Control_L
    case Key::shift:
      return 0xffe1;  // Shift_L
    case Key::super:
      return 0xffeb;  // Super_L
    case Key::enter:
      return 0xff0d;  // Return
    case Key::insert:
      return 0xff63;  // Insert
    case Key::v:
      return 0x76;  // v
    case Key::alt:
      return 0xffe9;  // Alt_L
    case Key::control_right:
      return 0xffe4;  // Control_R
    case Key::shift_right:
      return 0xffe2;  // Shift_R
    case Key::alt_right:
      return 0xfe03;  // ISO_Level3_Shift (AltGr)
    case Key::super_right:
      return 0xffec;  // Super_R
  }
  return 0;
}

// The modifier a keysym of a held key stands for; none for the other keys. Lock keys are latched,
// not held, and never show as down.
std::optional<Key> modifier_of(unsigned long keysym) {
  switch (keysym) {
    case 0xffe3:
      return Key::control;
    case 0xffe4:
      return Key::control_right;
    case 0xffe1:
      return Key::shift;
    case 0xffe2:
      return Key::shift_right;
    case 0xffe9:  // Alt_L
    case 0xffe7:  // Meta_L
      return Key::alt;
    case 0xffea:  // Alt_R
    case 0xffe8:  // Meta_R
    case 0xfe03:  // ISO_Level3_Shift
      return Key::alt_right;
    case 0xffeb:
      return Key::super;
    case 0xffec:
      return Key::super_right;
    default:
      return std::nullopt;
  }
}

class X11Keys : public KeySimulator {
 public:
  explicit X11Keys(std::unique_ptr<x11::XTestKeyboard> k) : k_(std::move(k)) {}
  Status press(Key key) override { return k_->press(keysym(key)); }
  Status release(Key key) override { return k_->release(keysym(key)); }
  Status type_text(const std::string& text) override {
    auto wait = paste_environment().wait;
    return k_->type_text(text, [wait](int ms) {
      if (wait)
        wait(std::chrono::milliseconds(ms));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
  }
  std::string front_window() override { return k_->active_window(); }
  std::optional<WindowClass> focused_class() override {
    auto c = k_->focused_class();
    if (!c) return std::nullopt;
    return WindowClass{c->first, c->second};
  }
  std::optional<HeldKeys> held_keys() override {
    auto syms = k_->held_keysyms();
    if (!syms) return std::nullopt;
    HeldKeys held;
    for (unsigned long ks : *syms) {
      if (auto m = modifier_of(ks)) {
        if (std::find(held.modifiers.begin(), held.modifiers.end(), *m) == held.modifiers.end())
          held.modifiers.push_back(*m);
      } else {
        held.other = true;
      }
    }
    return held;
  }

 private:
  std::unique_ptr<x11::XTestKeyboard> k_;
};

class WaylandClipboard : public DesktopClipboard {
 public:
  explicit WaylandClipboard(std::shared_ptr<wayland::Desktop> d) : d_(std::move(d)) {}
  Result<ClipboardSnapshot> snapshot(std::size_t max_bytes) override {
    auto items = d_->read_all(max_bytes);
    if (!items.ok()) return items.error();
    ClipboardSnapshot s;
    for (auto& i : *items) s.items.push_back({i.mime, i.mime, 8, std::move(i.data)});
    return s;
  }
  Status restore(const ClipboardSnapshot& snapshot) override {
    if (snapshot.items.empty()) return d_->clear();
    std::vector<wayland::MimeItem> items;
    for (const auto& i : snapshot.items) items.push_back({i.target, i.data});
    return d_->offer(items);
  }
  Result<std::string> read_text() override { return d_->read_text(); }
  Result<ClipboardImage> read_image() override {
    return make_error("images are kept only in the whole copy of the clipboard here");
  }
  Status write_text(const std::string& text) override { return d_->write_text(text); }
  Status write_image(const ClipboardImage&) override {
    return make_error("images are put back only from the whole copy of the clipboard here");
  }
  Status clear() override { return d_->clear(); }
  int64_t change_count() override { return d_->changes(); }
  Result<int64_t> publish_promise(const std::string& text, const std::vector<std::string>& markers,
                                  PromiseEvents events) override {
    if (Status st =
            d_->promise(text, markers, std::move(events.on_read), std::move(events.on_ownership_lost));
        !st.ok())
      return st.error();
    return d_->changes();
  }

 private:
  std::shared_ptr<wayland::Desktop> d_;
};

class WaylandKeys : public KeySimulator {
 public:
  explicit WaylandKeys(std::shared_ptr<wayland::Desktop> d) : d_(std::move(d)) {}
  Status press(Key key) override {
    auto sent = d_->ensure_chord_keymap();
    if (!sent.ok()) return sent.error();
    if (*sent) {
      // The application reads the new keymap before it reads keys that depend on it.
      auto wait = paste_environment().wait;
      if (wait)
        wait(std::chrono::milliseconds(60));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    return d_->press(uint32_t(keysym(key)));
  }
  Status release(Key key) override { return d_->release(uint32_t(keysym(key))); }
  Status type_text(const std::string& text) override { return d_->type_text(text); }
  std::string front_window() override {
    auto app = d_->focused_app_id();
    if (!app) return {};
    return app->empty() ? "no window (a panel, or nothing, has the keyboard)" : "the window of " + *app;
  }
  // A Wayland window has an application id and no class: the terminal table knows terminals by it.
  std::optional<WindowClass> focused_class() override {
    auto app = d_->focused_app_id();
    if (!app || app->empty()) return std::nullopt;
    return WindowClass{"", *app};
  }

 private:
  std::shared_ptr<wayland::Desktop> d_;
};

// Keys through the desktop portal's remote desktop, where the compositor has no virtual keyboard.
class PortalKeys : public KeySimulator {
 public:
  explicit PortalKeys(std::shared_ptr<portal::RemoteKeyboard> k) : k_(std::move(k)) {}
  Status press(Key key) override { return send(uint32_t(keysym(key)), true); }
  Status release(Key key) override { return send(uint32_t(keysym(key)), false); }
  // The desktop types a keysym only where its keyboard layout has a key for it, and drops the
  // others without a word: a text with such characters is refused whole rather than typed with holes.
  // Line breaks are the caller's (typed as keys between the lines).
  Status can_type(const std::string& text) override { return in_layout(text, true); }
  Status type_text(const std::string& text) override {
    if (Status st = in_layout(text, false); !st.ok()) return st;
    std::vector<uint32_t> syms;
    for (unsigned char c : text) syms.push_back(c == '\t' ? 0xff09 : c);  // ASCII keysyms are the characters
    if (syms.empty()) return {};
    if (Status st = ready(); !st.ok()) return st;
    if (Status st = k_->tap_all(syms); !st.ok())
      return make_error("the desktop's remote keyboard: " + st.message());
    return {};
  }
  std::string front_window() override {
    return "the window that has the keyboard (the desktop does not name it)";
  }

 private:
  static Status in_layout(const std::string& text, bool line_breaks) {
    for (unsigned char c : text)
      if (c != '\t' && !(line_breaks && c == '\n') && (c < 0x20 || c > 0x7e))
        return make_error("this desktop's remote keyboard types only the characters of the keyboard layout");
    return {};
  }
  // Starts the session when there is none.
  Status ready() {
    if (k_->has_session()) return {};
    if (Status st = k_->ensure_session(); !st.ok())
      return make_error("the desktop's remote keyboard: " + st.message());
    // The desktop's dialog had the keyboard: the user's window takes it back a moment after.
    if (k_->asked_at_start()) pause(std::chrono::milliseconds(400));
    return {};
  }
  Status send(uint32_t sym, bool pressed) {
    if (Status st = ready(); !st.ok()) return st;
    if (Status st = k_->keysym(sym, pressed); !st.ok())
      return make_error("the desktop's remote keyboard: " + st.message());
    return {};
  }
  static void pause(std::chrono::milliseconds ms) {
    if (auto wait = paste_environment().wait)
      wait(ms);
    else
      std::this_thread::sleep_for(ms);
  }
  std::shared_ptr<portal::RemoteKeyboard> k_;
};

std::mutex& wayland_mutex() {
  static std::mutex m;
  return m;
}

// The compositor connection, made on first use; nothing when there is no Wayland compositor.
std::shared_ptr<wayland::Desktop> wayland_desktop() {
  static std::shared_ptr<wayland::Desktop> desktop;
  static bool tried = false;
  std::lock_guard lock(wayland_mutex());
  if (!tried) {
    tried = true;
    auto d = wayland::Desktop::connect();
    if (d.ok())
      desktop = *d;
    else
      log::warn(kLog, "The paste cannot reach the Wayland compositor ({}); pastes go through the clipboard.",
                d.message());
  }
  return desktop;
}

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string(type) == "wayland") || (wayland && *wayland);
}

std::mutex& route_mutex() {
  static std::mutex m;
  return m;
}
PasteRoute& route_slot() {
  static PasteRoute r{PasteRoute::Kind::clipboard, "the key-input simulator has not started yet"};
  return r;
}
void set_route(PasteRoute r) {
  log::info(kLog, "Pastes go {}: {}.", to_text(r.kind), r.why);
  std::lock_guard lock(route_mutex());
  route_slot() = std::move(r);
}

// The approval the desktop gives is a secret of this user's: kept in the data folder, 0600.
Result<std::shared_ptr<KeySimulator>> make_portal_keys() {
  auto p = portal::Portal::connect();
  if (!p.ok()) return make_error(p.message());
  const auto offer = portal::remote_keyboard_offer(**p);
  if (!offer.available) return make_error(offer.why);
  portal::RemoteKeyboard::Options o;
  if (auto dir = app_data_dir(); dir.ok()) o.token_file = *dir / "remote_desktop_token";
  o.pump = [] {
    if (shell::on_main_thread())
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  };
  o.on_asking = [] { log::info(kLog, "The desktop asks the user to allow Pravik's keyboard."); };
  return std::shared_ptr<KeySimulator>(
      std::make_shared<PortalKeys>(std::make_shared<portal::RemoteKeyboard>(*p, std::move(o))));
}

gboolean end_of_wait(gpointer) {
  return G_SOURCE_REMOVE;
}

// Keeps serving the clipboard (the front application asks for the text then) while it waits: the
// loop sleeps until an event, a wake-up or the deadline, never polls.
bool serve_main_loop_until(const std::function<bool()>& done,
                           std::chrono::steady_clock::time_point deadline) {
  if (!shell::on_main_thread()) return false;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    GSource* timer = g_timeout_source_new(guint(std::max<long long>(1, left)));
    g_source_set_callback(timer, end_of_wait, nullptr, nullptr);
    g_source_attach(timer, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

}  // namespace

const char* to_text(PasteRoute::Kind k) {
  switch (k) {
    case PasteRoute::Kind::x11:
      return "through XTest";
    case PasteRoute::Kind::virtual_keyboard:
      return "through the compositor's virtual keyboard";
    case PasteRoute::Kind::portal:
      return "through the desktop portal's remote desktop";
    case PasteRoute::Kind::clipboard:
      return "to the clipboard, to be pasted by hand";
  }
  return "";
}

PasteRoute paste_route() {
  std::lock_guard lock(route_mutex());
  return route_slot();
}

std::map<std::string, std::string> desktop_input() {
  const PasteRoute r = paste_route();
  static constexpr const char* kNames[] = {"x11", "virtual_keyboard", "portal", "clipboard"};
  return {{"path", kNames[int(r.kind)]},
          {"why", r.why},
          {"shortcut_advice", shell::global_shortcuts::desktop_shortcut_advice()}};
}

std::shared_ptr<wayland::Desktop> wayland_clipboard() {
  if (!wayland_session()) return nullptr;
  auto d = wayland_desktop();
  return d && d->has_clipboard() ? d : nullptr;
}

std::shared_ptr<DesktopClipboard> make_gtk_clipboard() {
  return std::make_shared<GtkDesktopClipboard>();
}

Result<std::shared_ptr<KeySimulator>> make_x11_keys() {
  auto k = x11::XTestKeyboard::open();
  if (!k.ok()) return k.error();
  return std::shared_ptr<KeySimulator>(std::make_shared<X11Keys>(std::move(*k)));
}

// The accessibility bus's word that a pasted text was inserted. The bus is asked for on each
// paste until it answers (a session may start it after this program), then kept while it holds.
class A11yArrival : public ArrivalWatcher {
 public:
  Result<std::unique_ptr<Watch>> watch(const std::string& text, std::function<void()> arrived) override {
    std::shared_ptr<a11y::InsertListener> listener;
    {
      std::lock_guard lock(m_);
      if (!listener_ || !listener_->connected()) {
        listener_.reset();
        auto made = a11y::InsertListener::connect(kLimit);
        if (!made.ok()) return made.error();
        listener_ = *made;
      }
      listener = listener_;
    }
    auto w = listener->watch(text, std::move(arrived), kLimit, own_window_active());
    if (!w.ok()) return w.error();
    return std::unique_ptr<Watch>(new Held(std::move(*w)));
  }

 private:
  // Whether one of this program's windows has the keyboard (the set-up's practice field, the
  // feedback box): then its own insertion is the paste's.
  static bool own_window_active() {
    if (!shell::on_main_thread()) return false;
    GList* all = gtk_window_list_toplevels();
    bool active = false;
    for (GList* w = all; w && !active; w = w->next) active = gtk_window_is_active(GTK_WINDOW(w->data));
    g_list_free(all);
    return active;
  }
  // How long the bus and its registry are given to answer, once per paste.
  static constexpr std::chrono::milliseconds kLimit{500};
  class Held : public Watch {
   public:
    explicit Held(std::unique_ptr<a11y::InsertListener::Watch> w) : w_(std::move(w)) {}

   private:
    std::unique_ptr<a11y::InsertListener::Watch> w_;
  };
  std::mutex m_;
  std::shared_ptr<a11y::InsertListener> listener_;
};

void install_linux_desktop() {
  PasteEnvironment env = paste_environment();
  // Without a display there is no clipboard: a dictation's text then stays in the history only.
  env.clipboard = x11::GtkClipboard::available() ? make_gtk_clipboard() : nullptr;
  if (wayland_session()) {
    auto d = wayland_desktop();
    if (d && d->has_clipboard())
      env.clipboard = std::make_shared<WaylandClipboard>(d);
    else if (shell::windows_on_xwayland())
      log::info(kLog,
                "This Wayland compositor does not offer data-control; the clipboard is Xwayland's, which "
                "the compositor shares with its Wayland windows.");
    else
      log::warn(kLog,
                "This Wayland compositor does not offer data-control; the clipboard is kept only while "
                "this program's window has the focus.");
  }
  env.run_on_main = [](std::function<void()> job) { (void)shell::post_to_main(std::move(job)); };
  env.arrival = std::make_shared<A11yArrival>();
  env.serve_until = serve_main_loop_until;
  env.wake = [] { g_main_context_wakeup(nullptr); };
  env.wait = [](std::chrono::milliseconds ms) {
    auto end = std::chrono::steady_clock::now() + ms;
    if (!serve_main_loop_until([] { return false; }, end)) std::this_thread::sleep_until(end);
  };
  if (wayland_session() && !shell::panels::layer_shell_in_use()) {
    // Without layer-shell the panels are toplevels, and the compositor may give one of them the
    // keyboard: it is hidden, and the paste waits for the keyboard to leave it.
    env.before_keys = [wait = env.wait] {
      auto pause = [&wait](std::chrono::milliseconds ms) {
        if (wait)
          wait(ms);
        else
          std::this_thread::sleep_for(ms);
      };
      auto on_main = [](bool (*job)()) { return shell::run_on_main<bool>(job).value_or(false); };
      if (!on_main(shell::panels::hide_focused_panels)) return;
      log::info(kLog, "A window of this program held the keyboard; it was hidden before the paste.");
      // The compositor has moved the keyboard once the hide returns; the panel's own state follows
      // when its focus-out event has been read. Keys sent from now on reach the window it went to.
      for (int i = 0; i < 500; ++i) {
        if (!on_main(shell::panels::any_panel_has_focus)) return;
        pause(std::chrono::milliseconds(2));
      }
      log::warn(kLog, "The keyboard did not leave this program's window in time; pasting anyway.");
    };
  }
  set_paste_environment(std::move(env));
}

Status initialize_input_simulator() {
  if (has_key_simulator()) {
    log::info(kLog, "The key-input simulator is initialized already.");
    return {};
  }
  if (wayland_session()) {
    auto d = wayland_desktop();
    if (d && d->has_keyboard()) {
      set_route({PasteRoute::Kind::virtual_keyboard, "the compositor offers a virtual keyboard"});
      set_key_simulator(std::make_shared<WaylandKeys>(d));
      return {};
    }
    auto keys = make_portal_keys();
    if (!keys.ok()) {
      set_route({PasteRoute::Kind::clipboard,
                 "this Wayland compositor offers no virtual keyboard and " + keys.message()});
      return make_error(
          "Failed to initialize the key-input simulator: this Wayland compositor offers no virtual keyboard "
          "and " +
          keys.message() + ", so dictated text goes to the clipboard to be pasted by hand");
    }
    // A Wayland window without the keyboard cannot set the clipboard of such a compositor: there the
    // text is typed instead of pasted with a chord. Through data-control, or from an X11 window of
    // Xwayland (whose clipboard the compositor hands to the Wayland window that pastes), the chord
    // works.
    const bool data_control = d && d->has_clipboard();
    const bool typed = !data_control && !shell::windows_on_xwayland();
    PasteEnvironment env = paste_environment();
    env.clipboard_unseen_by_front = typed;
    set_paste_environment(std::move(env));
    std::string why =
        "this Wayland compositor offers no virtual keyboard, and the desktop portal's remote desktop does";
    if (typed)
      why +=
          "; the text is typed, since the clipboard reaches other windows here only from the window that "
          "has the keyboard";
    else if (!data_control)
      why +=
          "; the paste key goes through it, the text on Xwayland's clipboard, which the compositor shares "
          "with its Wayland windows";
    set_route({PasteRoute::Kind::portal, why});
    set_key_simulator(*keys);
    return {};
  }
  auto keys = make_x11_keys();
  if (!keys.ok()) {
    set_route({PasteRoute::Kind::clipboard, "XTest is not available: " + keys.message()});
    return make_error("Failed to initialize the key-input simulator: " + keys.message());
  }
  set_route({PasteRoute::Kind::x11, "this is an X11 session"});
  set_key_simulator(*keys);
  return {};
}

}  // namespace pravik::paste
