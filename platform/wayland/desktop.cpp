// The Wayland desktop on libwayland-client. One thread reads the connection and runs the event
// handlers (it serves the data of our own selection and notes new selections); calls from other
// threads send requests under the connection mutex and wait for the compositor's answer through a
// sync callback.
#include "platform/wayland/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/tracked_threads.h"
#include "base/utf8.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace pravik::wayland {

bool compositor_offers(const std::string& interface, const char* display_name) {
  wl_display* display = wl_display_connect(display_name);
  if (!display) return false;
  struct Seen {
    const std::string* wanted;
    bool found;
  } seen{&interface, false};
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, uint32_t, const char* iface, uint32_t) {
        auto* s = static_cast<Seen*>(data);
        if (*s->wanted == iface) s->found = true;
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &listener, &seen);
  // One round trip: the compositor has announced every global once it answers.
  (void)wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return seen.found;
}

namespace {

using namespace std::chrono_literals;

const char* const kTextMimes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

uint32_t now_ms() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// The keysym name xkbcommon reads for a character or a named key.
std::string keysym_name(uint32_t keysym) {
  switch (keysym) {
    case 0xffe3:
      return "Control_L";
    case 0xffe1:
      return "Shift_L";
    case 0xffeb:
      return "Super_L";
    case 0xff0d:
      return "Return";
    case 0xff63:
      return "Insert";
    case 0xff09:
      return "Tab";
    default:
      break;
  }
  uint32_t cp = keysym >= 0x01000000 ? keysym - 0x01000000 : keysym;
  char buf[16];
  std::snprintf(buf, sizeof buf, "U%04X", cp);
  return buf;
}

uint32_t modifier_bit(uint32_t keysym) {
  switch (keysym) {
    case 0xffe1:
      return 1;  // Shift
    case 0xffe3:
      return 4;  // Control
    case 0xffeb:
      return 64;  // Mod4
    default:
      return 0;
  }
}

uint32_t keysym_for_char(char32_t c) {
  if (c == '\n' || c == '\r') return 0xff0d;
  if (c == '\t') return 0xff09;
  return 0x01000000u | uint32_t(c);
}

struct Offer {
  zwlr_data_control_offer_v1* offer = nullptr;
  std::vector<std::string> mimes;
};

class WaylandDesktop;

// One toplevel window of any client, with the properties of its last done event.
struct Toplevel {
  WaylandDesktop* owner = nullptr;
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string app_id, pending_app_id;
  bool activated = false, pending_activated = false;
};

struct Source {
  zwlr_data_control_source_v1* source = nullptr;
  std::vector<MimeItem> items;
  std::set<std::string> markers;
  bool is_promise = false;
  std::string text;
  std::function<void(const std::string&)> on_read;
  std::function<void()> on_lost;
  std::function<void(Source*)> forget;  // drops it from the desktop's list of live sources
};

class WaylandDesktop : public Desktop {
 public:
  ~WaylandDesktop() override {
    stop_ = true;
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    // Disconnecting frees none of the client's objects: the source still holding the selection,
    // the offers and the globals are released here.
    for (Source* src : live_sources_) {
      zwlr_data_control_source_v1_destroy(src->source);
      delete src;
    }
    live_sources_.clear();
    for (auto& [offer, o] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    offers_.clear();
    if (selection_) zwlr_data_control_offer_v1_destroy(selection_->offer);
    selection_.reset();
    for (auto& [handle, t] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    toplevels_.clear();
    if (toplevel_manager_) zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager_);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (vk_manager_) zwp_virtual_keyboard_manager_v1_destroy(vk_manager_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (control_) zwlr_data_control_manager_v1_destroy(control_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  Status start(const char* name) {
    display_ = wl_display_connect(name);
    if (!display_) return make_error("there is no Wayland compositor to connect to");
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry* r, uint32_t id, const char* iface, uint32_t version) {
          auto* self = static_cast<WaylandDesktop*>(data);
          if (std::strcmp(iface, wl_seat_interface.name) == 0 && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, id, &wl_seat_interface, 1));
          else if (std::strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0)
            self->control_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(r, id, &zwlr_data_control_manager_v1_interface, std::min(version, 1u)));
          else if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
            self->vk_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(r, id, &zwp_virtual_keyboard_manager_v1_interface, 1));
          else if (std::strcmp(iface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0)
            self->toplevel_manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                wl_registry_bind(r, id, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &registry_listener, this);
    if (wl_display_roundtrip(display_) < 0) return make_error("the Wayland compositor did not answer");
    if (!seat_) return make_error("the Wayland compositor offers no seat");
    if (control_) {
      device_ = zwlr_data_control_manager_v1_get_data_device(control_, seat_);
      static const zwlr_data_control_device_v1_listener device_listener = {
          [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<WaylandDesktop*>(data)->on_data_offer(offer);
          },
          [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<WaylandDesktop*>(data)->on_selection(offer);
          },
          [](void*, zwlr_data_control_device_v1*) {},
          [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            if (offer) zwlr_data_control_offer_v1_destroy(offer);
          }};
      zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    }
    if (toplevel_manager_) watch_toplevels();
    if (vk_manager_) keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(vk_manager_, seat_);
    wl_display_roundtrip(display_);
    if (keyboard_) upload_keymap({});
    keymap_in_use_ = false;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      return make_error("the event thread could not be set up");
    auto t = try_start_thread("the Wayland events", [this] { run(); });
    if (!t) return make_error("the event thread could not be started");
    thread_ = std::move(*t);
    return sync();
  }

  bool has_clipboard() const override { return device_ != nullptr; }
  bool has_keyboard() const override { return keyboard_ != nullptr; }
  int64_t changes() const override { return changes_.load(); }

  Result<std::vector<MimeItem>> read_all(std::size_t max_bytes) override {
    if (!device_) return no_data_control();
    std::vector<std::string> mimes;
    zwlr_data_control_offer_v1* offer = nullptr;
    {
      std::lock_guard lock(m_);
      if (selection_) {
        offer = selection_->offer;
        mimes = selection_->mimes;
      }
    }
    std::vector<MimeItem> out;
    if (!offer) return out;
    std::size_t total = 0;
    for (const auto& mime : mimes) {
      if (total > max_bytes) break;
      auto data = receive(offer, mime);
      if (!data.ok()) return data.error();
      total += data->size();
      out.push_back({mime, std::move(*data)});
    }
    return out;
  }

  Result<std::string> read_text() override {
    if (!device_) return no_data_control();
    zwlr_data_control_offer_v1* offer = nullptr;
    std::string mime;
    {
      std::lock_guard lock(m_);
      if (selection_)
        for (const char* t : kTextMimes)
          for (const auto& m : selection_->mimes)
            if (mime.empty() && m == t) mime = m;
      if (selection_) offer = selection_->offer;
    }
    if (!offer || mime.empty()) return std::string();
    return receive(offer, mime);
  }

  Status offer(const std::vector<MimeItem>& items) override {
    auto s = std::make_unique<Source>();
    s->items = items;
    return set_source(std::move(s));
  }

  Status write_text(const std::string& text) override {
    auto s = std::make_unique<Source>();
    for (const char* t : kTextMimes) s->items.push_back({t, text});
    return set_source(std::move(s));
  }

  Status clear() override {
    if (!device_) return no_data_control();
    {
      std::lock_guard lock(m_);
      zwlr_data_control_device_v1_set_selection(device_, nullptr);
      ++changes_;
    }
    return sync();
  }

  Status promise(const std::string& text, const std::vector<std::string>& markers,
                 std::function<void(const std::string&)> on_read, std::function<void()> on_lost) override {
    auto s = std::make_unique<Source>();
    for (const char* t : kTextMimes) s->items.push_back({t, text});
    for (const auto& m : markers) {
      s->items.push_back({m, ""});
      s->markers.insert(m);
    }
    s->is_promise = true;
    s->text = text;
    s->on_read = std::move(on_read);
    s->on_lost = std::move(on_lost);
    return set_source(std::move(s));
  }

  Result<bool> ensure_chord_keymap() override {
    if (!keyboard_) return no_keyboard();
    {
      std::lock_guard lock(m_);
      if (keymap_in_use_) return false;
      upload_keymap({});
    }
    if (Status st = sync(); !st.ok()) return st.error();
    return true;
  }

  Status press(uint32_t keysym) override { return key(keysym, true); }
  Status release(uint32_t keysym) override { return key(keysym, false); }

  Status type_text(const std::string& utf8) override {
    if (!keyboard_) return no_keyboard();
    std::u32string chars = decode_utf8(utf8);
    std::size_t at = 0;
    while (at < chars.size()) {
      // A keymap holds the characters of up to 200 distinct keys at a time.
      std::vector<uint32_t> extra;
      std::size_t end = at;
      for (; end < chars.size(); ++end) {
        uint32_t ks = keysym_for_char(chars[end]);
        if (std::find(extra.begin(), extra.end(), ks) == extra.end()) {
          if (extra.size() == 200) break;
          extra.push_back(ks);
        }
      }
      {
        std::lock_guard lock(m_);
        upload_keymap(extra);
        keymap_in_use_ = false;  // the next chord sends the chord keymap again
        for (std::size_t i = at; i < end; ++i) {
          uint32_t code = keycodes_.at(keysym_for_char(chars[i]));
          zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
          zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
        }
      }
      if (Status st = sync(); !st.ok()) return st;
      at = end;
    }
    return {};
  }

  std::optional<std::string> focused_app_id() const override {
    if (!toplevel_manager_) return std::nullopt;
    std::lock_guard lock(m_);
    for (const auto& [handle, t] : toplevels_)
      if (t.activated) return t.app_id;
    return std::string();
  }

 private:
  void watch_toplevels() {
    static const zwlr_foreign_toplevel_handle_v1_listener handle_listener = {
        [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
        [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
          static_cast<Toplevel*>(data)->pending_app_id = app_id;
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
          auto* t = static_cast<Toplevel*>(data);
          t->pending_activated = false;
          const auto* s = static_cast<const uint32_t*>(states->data);
          for (std::size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
            if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pending_activated = true;
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1*) {
          auto* t = static_cast<Toplevel*>(data);
          std::lock_guard lock(t->owner->m_);
          t->app_id = t->pending_app_id;
          t->activated = t->pending_activated;
        },
        [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
          auto* t = static_cast<Toplevel*>(data);
          zwlr_foreign_toplevel_handle_v1_destroy(handle);
          std::lock_guard lock(t->owner->m_);
          t->owner->toplevels_.erase(handle);
        },
        [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};
    static const zwlr_foreign_toplevel_manager_v1_listener manager_listener = {
        [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
          auto* self = static_cast<WaylandDesktop*>(data);
          std::lock_guard lock(self->m_);
          Toplevel& t = self->toplevels_[handle];
          t.handle = handle;
          t.owner = self;
          zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handle_listener, &t);
        },
        [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
          auto* self = static_cast<WaylandDesktop*>(data);
          std::lock_guard lock(self->m_);
          if (self->toplevel_manager_ == manager) self->toplevel_manager_ = nullptr;
          zwlr_foreign_toplevel_manager_v1_destroy(manager);
        }};
    zwlr_foreign_toplevel_manager_v1_add_listener(toplevel_manager_, &manager_listener, this);
  }

  static Error no_data_control() {
    return make_error(
        "the Wayland compositor does not let programs read or set the clipboard (no data-control)");
  }
  static Error no_keyboard() {
    return make_error("the Wayland compositor does not accept synthetic keys (no virtual keyboard)");
  }

  // The keymap: the modifiers and the keys of the chords, then `extra`. Caller holds m_ (or is
  // still single-threaded).
  void upload_keymap(const std::vector<uint32_t>& extra) {
    std::vector<uint32_t> syms{0xffe3, 0xffe1, 0xffeb, 0xff0d, 0xff63, 0xff09, 0x76};
    for (uint32_t e : extra)
      if (std::find(syms.begin(), syms.end(), e) == syms.end()) syms.push_back(e);
    keycodes_.clear();
    std::string codes, symbols;
    for (std::size_t i = 0; i < syms.size(); ++i) {
      uint32_t xkb = uint32_t(9 + i);
      keycodes_[syms[i]] = xkb - 8;
      codes += "  <K" + std::to_string(xkb) + "> = " + std::to_string(xkb) + ";\n";
      std::string name = syms[i] == 0x76 ? "v" : keysym_name(syms[i]);
      symbols += "  key <K" + std::to_string(xkb) + "> { [ " + name + " ] };\n";
    }
    // A last key that stands for nothing: some toolkits look keys up below the highest key code
    // only, so the real keys must not be the last.
    uint32_t pad = uint32_t(9 + syms.size());
    codes += "  <K" + std::to_string(pad) + "> = " + std::to_string(pad) + ";\n";
    symbols += "  key <K" + std::to_string(pad) + "> { [ VoidSymbol ] };\n";
    keycodes_[0x56] = keycodes_[0x76];
    keymap_in_use_ = true;
    symbols +=
        "  modifier_map Control { <K9> };\n  modifier_map Shift { <K10> };\n  modifier_map Mod4 { <K11> };\n";
    std::string keymap = "xkb_keymap {\nxkb_keycodes \"pravik\" {\n  minimum = 8;\n  maximum = " +
                         std::to_string(10 + syms.size()) + ";\n" + codes +
                         "};\nxkb_types \"pravik\" { include \"complete\" };\n"
                         "xkb_compatibility \"pravik\" { include \"complete\" };\n"
                         "xkb_symbols \"pravik\" {\n" +
                         symbols + "};\n};\n";
    int fd = ::memfd_create("pravik-keymap", MFD_CLOEXEC);
    if (fd < 0) return;
    std::size_t size = keymap.size() + 1;
    if (::write(fd, keymap.c_str(), size) == ssize_t(size))
      zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    ::close(fd);
  }

  Status key(uint32_t keysym, bool down) {
    if (!keyboard_) return no_keyboard();
    if (!keymap_in_use_) {
      // Not sent through ensure_chord_keymap: send it now.
      if (auto sent = ensure_chord_keymap(); !sent.ok()) return sent.error();
    }
    {
      std::lock_guard lock(m_);
      auto it = keycodes_.find(keysym);
      if (it == keycodes_.end()) return make_error("the key is not on the virtual keyboard's keymap");
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), it->second,
                                  down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
      if (uint32_t bit = modifier_bit(keysym)) {
        mods_ = down ? (mods_ | bit) : (mods_ & ~bit);
        zwp_virtual_keyboard_v1_modifiers(keyboard_, mods_, 0, 0, 0);
      }
    }
    return sync();
  }

  Status set_source(std::unique_ptr<Source> s) {
    if (!device_) return no_data_control();
    {
      std::lock_guard lock(m_);
      s->source = zwlr_data_control_manager_v1_create_data_source(control_);
      static const zwlr_data_control_source_v1_listener source_listener = {
          [](void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
            static_cast<Source*>(data) == nullptr ? void() : serve(static_cast<Source*>(data), mime, fd);
          },
          [](void* data, zwlr_data_control_source_v1* src) {
            auto* self = static_cast<Source*>(data);
            if (self->on_lost) self->on_lost();
            if (self->forget) self->forget(self);
            zwlr_data_control_source_v1_destroy(src);
            delete self;
          }};
      for (const auto& i : s->items) zwlr_data_control_source_v1_offer(s->source, i.mime.c_str());
      s->forget = [this](Source* gone) {
        std::lock_guard forget_lock(m_);
        live_sources_.erase(gone);
      };
      Source* raw = s.release();
      live_sources_.insert(raw);
      zwlr_data_control_source_v1_add_listener(raw->source, &source_listener, raw);
      zwlr_data_control_device_v1_set_selection(device_, raw->source);
      ++changes_;
    }
    return sync();
  }

  static void serve(Source* s, const char* mime, int32_t fd) {
    std::string data;
    for (const auto& i : s->items)
      if (i.mime == mime) data = i.data;
    bool text = s->is_promise && !s->markers.count(mime);
    if (s->is_promise) data = text ? s->text : "";
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::write(fd, data.data() + at, data.size() - at);
      if (n <= 0) break;
      at += std::size_t(n);
    }
    ::close(fd);
    if (text && s->on_read) s->on_read(mime);
  }

  void on_data_offer(zwlr_data_control_offer_v1* offer) {
    auto o = std::make_shared<Offer>();
    o->offer = offer;
    static const zwlr_data_control_offer_v1_listener offer_listener = {
        [](void* data, zwlr_data_control_offer_v1*, const char* mime) {
          static_cast<Offer*>(data)->mimes.emplace_back(mime);
        }};
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, o.get());
    std::lock_guard lock(m_);
    offers_[offer] = o;
  }

  void watch_selection(std::function<void()> on_foreign_change) override {
    std::lock_guard lock(m_);
    on_foreign_change_ = std::move(on_foreign_change);
  }

  void on_selection(zwlr_data_control_offer_v1* offer) {
    std::function<void()> tell;
    {
      std::lock_guard lock(m_);
      std::shared_ptr<Offer> next;
      if (offer) {
        auto it = offers_.find(offer);
        if (it != offers_.end()) next = it->second;
        offers_.erase(offer);
      }
      if (selection_) zwlr_data_control_offer_v1_destroy(selection_->offer);
      selection_ = next;
      // The compositor cancels the sources a new selection replaces before it announces that
      // selection, so a source of ours still alive means the selection is ours.
      if (next && live_sources_.empty()) tell = on_foreign_change_;
    }
    if (tell) tell();
  }

  Result<std::string> receive(zwlr_data_control_offer_v1* offer, const std::string& mime) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("a pipe for the clipboard data could not be made");
    {
      std::lock_guard lock(m_);
      zwlr_data_control_offer_v1_receive(offer, mime.c_str(), fds[1]);
      wl_display_flush(display_);
    }
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
        ::close(fds[0]);
        return make_error("the program that owns the clipboard did not hand over its " + mime + " data");
      }
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    return out;
  }

  // Waits until the compositor has handled everything sent so far.
  Status sync() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    struct Ctx {
      std::shared_ptr<std::atomic<bool>> done;
      WaylandDesktop* self;
    };
    {
      std::lock_guard lock(m_);
      wl_callback* cb = wl_display_sync(display_);
      static const wl_callback_listener listener = {[](void* data, wl_callback* c, uint32_t) {
        auto* ctx = static_cast<Ctx*>(data);
        ctx->done->store(true);
        { std::lock_guard l(ctx->self->sync_m_); }
        ctx->self->sync_cv_.notify_all();
        wl_callback_destroy(c);
        delete ctx;
      }};
      wl_callback_add_listener(cb, &listener, new Ctx{done, this});
      wl_display_flush(display_);
    }
    if (!thread_.joinable()) {
      while (!done->load())
        if (wl_display_dispatch(display_) < 0) return make_error("the Wayland connection was lost");
      return {};
    }
    std::unique_lock l(sync_m_);
    if (!sync_cv_.wait_for(l, 2s, [&] { return done->load(); }))
      return make_error("the Wayland compositor did not answer in time");
    return {};
  }

  void run() {
    int fd = wl_display_get_fd(display_);
    while (!stop_) {
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      wl_display_flush(display_);
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, 200) > 0 && (p[0].revents & POLLIN)) {
        if (wl_display_read_events(display_) < 0) return;
      } else {
        wl_display_cancel_read(display_);
      }
      wl_display_dispatch_pending(display_);
    }
  }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* control_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwp_virtual_keyboard_manager_v1* vk_manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels_;
  mutable std::recursive_mutex m_;
  std::mutex sync_m_;
  std::condition_variable sync_cv_;
  std::map<zwlr_data_control_offer_v1*, std::shared_ptr<Offer>> offers_;
  std::shared_ptr<Offer> selection_;
  std::set<Source*> live_sources_;
  std::map<uint32_t, uint32_t> keycodes_;
  uint32_t mods_ = 0;
  bool keymap_in_use_ = false;
  std::atomic<int64_t> changes_{0};
  std::function<void()> on_foreign_change_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<Desktop>> Desktop::connect(const char* display_name) {
  auto d = std::make_shared<WaylandDesktop>();
  if (Status st = d->start(display_name); !st.ok()) return st.error();
  return std::shared_ptr<Desktop>(d);
}

}  // namespace pravik::wayland
