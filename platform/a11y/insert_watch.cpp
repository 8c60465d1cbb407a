// The insertions are read off the bus connection's own thread by a message filter, which must not
// block: the one question that needs the bus (which process sent a matching insertion) is asked on
// a thread of its own.
#include "platform/a11y/insert_watch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::a11y {
namespace {

constexpr auto kLog = log::app_target<"a11y">;

// The accessibility bus's names (AT-SPI).
constexpr const char* kLauncherName = "org.a11y.Bus";
constexpr const char* kLauncherPath = "/org/a11y/bus";
constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kEventInterface = "org.a11y.atspi.Event.Object";
constexpr const char* kInsertEvent = "object:text-changed:insert";
constexpr const char* kMatchRule =
    "type='signal',interface='org.a11y.atspi.Event.Object',member='TextChanged'";

// A text up to this long must be seen whole; of a longer one its first and last bytes are enough.
constexpr std::size_t kWholeUpTo = 160;
constexpr std::size_t kEndBytes = 64;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// White space collapsed to one space, the ends kept (a piece may end where the next one's word begins).
std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (is_space(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

bool utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The last `n` bytes of `s` or a little fewer, starting at a character.
std::string last_bytes(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t from = s.size() - n;
  while (from < s.size() && utf8_continuation(s[from])) ++from;
  return s.substr(from);
}

std::string first_bytes(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && utf8_continuation(s[n])) --n;
  return s.substr(0, n);
}

pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The name in parentheses may hold spaces and parentheses: the fields follow its last ')'.
  const char* close = std::strrchr(buf, ')');
  if (!close || static_cast<std::size_t>(close - buf) >= n) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// Whether `pid` is this process or one it started (its web views' processes, through any helper).
bool ours(pid_t pid) {
  const pid_t self = getpid();
  for (int depth = 0; pid > 1 && depth < 32; ++depth) {
    if (pid == self) return true;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace

std::string squeeze_space(std::string_view text) {
  std::string s = collapse(text);
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

InsertMatcher::InsertMatcher(std::string_view text) : want_(squeeze_space(text)) {
  if (want_.size() > kWholeUpTo) {
    head_ = first_bytes(want_, kEndBytes);
    tail_ = last_bytes(want_, kEndBytes);
  }
}

bool InsertMatcher::add(std::string_view piece) {
  if (done_ || want_.empty()) return done_;
  seen_ = collapse(seen_ + std::string(piece));
  if (head_.empty()) {
    done_ = seen_.find(want_) != std::string::npos;
    seen_ = last_bytes(seen_, 2 * want_.size());
    return done_;
  }
  if (!head_seen_) {
    auto at = seen_.find(head_);
    if (at == std::string::npos) {
      seen_ = last_bytes(seen_, 2 * head_.size());
      return false;
    }
    head_seen_ = true;
    seen_.erase(0, at + head_.size());
  }
  done_ = seen_.find(tail_) != std::string::npos;
  seen_ = last_bytes(seen_, 2 * tail_.size());
  return done_;
}

// What the filter and the sender checks share; kept alive by each of them.
struct InsertListener::State {
  GDBusConnection* bus = nullptr;  // not owned: the listener outlives every use but the checks, which ref it
  std::mutex m;
  uint64_t next_id = 0;
  struct Sender {
    InsertMatcher matcher;
    bool checking = false, ours = false;
  };
  struct Active {
    uint64_t id = 0;
    std::string text;
    std::function<void()> seen;
    bool own_in_front = false;
    bool fired = false;
    std::map<std::string, Sender> senders;
  };
  std::optional<Active> active;

  void inserted(const std::string& sender, std::string_view piece, const std::shared_ptr<State>& self);
  void check_sender(uint64_t id, const std::string& sender);
};

void InsertListener::State::inserted(const std::string& sender, std::string_view piece,
                                     const std::shared_ptr<State>& self) {
  uint64_t id = 0;
  {
    std::lock_guard lock(m);
    if (!active || active->fired) return;
    auto it = active->senders.find(sender);
    if (it == active->senders.end())
      it = active->senders.emplace(sender, Sender{InsertMatcher(active->text)}).first;
    Sender& s = it->second;
    if (s.ours || s.checking || !s.matcher.add(piece)) return;
    s.checking = true;
    id = active->id;
  }
  GDBusConnection* held = G_DBUS_CONNECTION(g_object_ref(bus));
  auto check = [self, id, sender, held] {
    self->check_sender(id, sender);
    g_object_unref(held);
  };
  if (!try_detach_thread("the accessibility bus's sender check", check)) {
    std::lock_guard lock(m);
    if (active && active->id == id) active->senders.at(sender).checking = false;
    g_object_unref(held);
  }
}

void InsertListener::State::check_sender(uint64_t id, const std::string& sender) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  // A sender that has gone already is not this program, which is still running.
  bool own = false;
  if (reply) {
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    own = ours(static_cast<pid_t>(pid));
  } else {
    g_error_free(error);
  }
  std::function<void()> seen;
  {
    std::lock_guard lock(m);
    if (!active || active->id != id || active->fired) return;
    Sender& s = active->senders.at(sender);
    s.checking = false;
    if (own && !active->own_in_front) {
      s.ours = true;
      log::debug(kLog, "The text was inserted by one of this program's own windows; that is no proof");
      return;
    }
    active->fired = true;
    seen = active->seen;
  }
  if (seen) seen();
}

namespace {

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!iface || !member || std::strcmp(iface, kEventInterface) != 0 ||
      std::strcmp(member, "TextChanged") != 0)
    return message;
  GVariant* body = g_dbus_message_get_body(message);
  const char* sender = g_dbus_message_get_sender(message);
  // (detail "insert" or "insert:system", offset, length, the text as a variant, ...)
  if (!body || !sender || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 4)
    return message;
  GVariant* kind = g_variant_get_child_value(body, 0);
  GVariant* any = g_variant_get_child_value(body, 3);
  const bool insert = g_variant_is_of_type(kind, G_VARIANT_TYPE_STRING) &&
                      g_ascii_strncasecmp(g_variant_get_string(kind, nullptr), "insert", 6) == 0;
  if (insert && g_variant_is_of_type(any, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(any);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
      gsize n = 0;
      const char* text = g_variant_get_string(inner, &n);
      auto& state = *static_cast<std::shared_ptr<InsertListener::State>*>(data);
      state->inserted(sender, std::string_view(text, n), state);
    }
    g_variant_unref(inner);
  }
  g_variant_unref(kind);
  g_variant_unref(any);
  return message;
}

int limit_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<int64_t>(limit.count(), 1, 60'000));
}

Status call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
            GVariant* params, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, limit_ms(limit), nullptr, &error);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return make_error(why);
  }
  g_variant_unref(reply);
  return {};
}

// A call whose answer nobody waits for (the ends of a watch, which run where the paste finishes).
void call_unanswered(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                     const char* method, GVariant* params) {
  g_dbus_connection_call(bus, name, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         nullptr, nullptr, nullptr);
}

void end_listening(GDBusConnection* bus) {
  call_unanswered(bus, kRegistryName, kRegistryPath, kRegistryName, "DeregisterEvent",
                  g_variant_new("(s)", kInsertEvent));
  call_unanswered(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RemoveMatch",
                  g_variant_new("(s)", kMatchRule));
}

class ActiveWatch : public InsertListener::Watch {
 public:
  ActiveWatch(GDBusConnection* bus, std::shared_ptr<InsertListener::State> state, uint64_t id)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), state_(std::move(state)), id_(id) {}
  ~ActiveWatch() override {
    bool mine = false;
    {
      std::lock_guard lock(state_->m);
      if (state_->active && state_->active->id == id_) {
        state_->active.reset();
        mine = true;
      }
    }
    // A newer watch took over the registration, which its own end removes.
    if (mine && !g_dbus_connection_is_closed(bus_)) end_listening(bus_);
    g_object_unref(bus_);
  }

 private:
  GDBusConnection* bus_;
  std::shared_ptr<InsertListener::State> state_;
  uint64_t id_;
};

}  // namespace

Result<std::shared_ptr<InsertListener>> InsertListener::connect(std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    std::string why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return make_error("there is no session bus (" + why + ")");
  }
  // Nobody is started for this: a session whose programs do not use the accessibility bus has none.
  GVariant* reply = g_dbus_connection_call_sync(
      session, kLauncherName, kLauncherPath, kLauncherName, "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms(limit), nullptr, &error);
  g_object_unref(session);
  if (!reply) {
    std::string why = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return make_error("the session has no accessibility bus (" + why + ")");
  }
  const char* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string where = address ? address : "";
  g_variant_unref(reply);
  if (where.empty()) return make_error("the session has no accessibility bus (it gave no address)");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no connection";
    if (error) g_error_free(error);
    return make_error("the accessibility bus would not take a connection (" + why + ")");
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return std::shared_ptr<InsertListener>(new InsertListener(bus));
}

InsertListener::InsertListener(GDBusConnection* bus) : bus_(bus), state_(std::make_shared<State>()) {
  state_->bus = bus_;
  filter_ = g_dbus_connection_add_filter(bus_, on_message, new std::shared_ptr<State>(state_),
                                         [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
}

InsertListener::~InsertListener() {
  g_dbus_connection_remove_filter(bus_, filter_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

bool InsertListener::connected() const {
  return !g_dbus_connection_is_closed(bus_);
}

Result<std::unique_ptr<InsertListener::Watch>> InsertListener::watch(const std::string& text,
                                                                     std::function<void()> seen,
                                                                     std::chrono::milliseconds limit,
                                                                     bool own_in_front) {
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->m);
    id = ++state_->next_id;
    state_->active = State::Active{id, text, std::move(seen), own_in_front, false, {}};
  }
  auto fail = [&](const std::string& why) -> Result<std::unique_ptr<Watch>> {
    std::lock_guard lock(state_->m);
    if (state_->active && state_->active->id == id) state_->active.reset();
    return make_error(why);
  };
  // The match first, so no insertion after the registration is missed.
  if (Status st = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "AddMatch", g_variant_new("(s)", kMatchRule), limit);
      !st.ok())
    return fail("the accessibility bus would not pass on the events (" + st.message() + ")");
  if (Status st = call(bus_, kRegistryName, kRegistryPath, kRegistryName, "RegisterEvent",
                       g_variant_new("(s@ass)", kInsertEvent, g_variant_new_strv(nullptr, 0), ""), limit);
      !st.ok()) {
    call_unanswered(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RemoveMatch", g_variant_new("(s)", kMatchRule));
    return fail("the accessibility registry did not answer (" + st.message() + ")");
  }
  return std::unique_ptr<Watch>(new ActiveWatch(bus_, state_, id));
}

}  // namespace pravik::a11y
