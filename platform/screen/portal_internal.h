// The XDG desktop portal (org.freedesktop.portal.Desktop on the session bus) as blocking calls for
// worker threads: a method that answers through a Request object waits for that object's Response
// on a main context of its own, so it never needs the toolkit's loop and never runs on it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::platform::screen::portal {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const {
    if (o) g_object_unref(o);
  }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

// The session bus (shared with the rest of the process), or why there is none.
Result<Bus> session_bus();

// The `version` property of a portal interface; 0 when the desktop has no portal or the portal does
// not offer the interface.
std::uint32_t interface_version(GDBusConnection* bus, const char* interface);

// A token for handle_token or session_handle_token, unique in this process.
std::string new_token(std::string_view prefix);

// The object path a request or session made with `token` gets (the caller's unique name with its
// dots turned into underscores).
std::string handle_path(GDBusConnection* bus, std::string_view kind, const std::string& token);

// How a request ended when it did not end with results.
enum class Ended { answered, cancelled, refused, timed_out, failed };

struct Answer {
  Ended how = Ended::failed;
  Variant results;  // a{sv}, when answered
  std::string message;
};

// Calls `method` of `interface` with `args` (a tuple whose options dictionary must hold
// handle_token = `token`) and waits up to `limit` for the Response of its Request object. A request
// not answered in time is closed, so its dialog goes away.
Answer request(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
               const std::string& token, std::chrono::milliseconds limit);

// The words a user reads for a request that gave no results.
std::string failure_text(const Answer& answer, std::string_view what);

// A plain call (no Request object); the reply, or the bus's error as text. `fds` receives the file
// descriptors that came with the reply, when asked for.
Result<Variant> call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
                     GUnixFDList** fds = nullptr);

// Closes a session (org.freedesktop.portal.Session.Close); errors are of no use to anyone here.
void close_session(GDBusConnection* bus, const std::string& session_path);

}  // namespace pravik::platform::screen::portal
