// The desktop portal on the session bus, for every part of the program that reaches it (keys,
// screenshots, screen casts). A portal method that needs the user or the desktop answers later,
// through the Response signal of a Request object whose path the caller chooses by a token;
// `request` subscribes to that path before the call (so no answer is missed) and waits for it on a
// main context of its own, so it never needs the toolkit's loop and may run on any thread. Sessions
// are made the same way and end with their Closed signal or a Close call. Restore tokens, which let
// a later session skip the desktop's dialog, are secrets: they are kept in files only the user may
// read.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pravik::portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

// A GVariant reference owned by the holder.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Named options of a portal call (a{sv}); the values' floating references are taken by the call.
using Options = std::vector<std::pair<std::string, GVariant*>>;

// How a request ended. code: 0 done, 1 the user cancelled, 2 anything else (the portal's numbers).
struct Answer {
  uint32_t code = 2;
  Variant results;  // a{sv}
  bool cancelled() const { return code == 1; }
};

// Called between the polls of a wait: a caller on the main thread keeps its event loop running.
using Pump = std::function<void()>;

class Portal {
 public:
  // The portal of the session bus; an error when there is no session bus.
  static Result<std::shared_ptr<Portal>> connect();
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // The interface's version property; 0 when the portal does not offer the interface.
  uint32_t version(const char* interface);
  // A uint32 property of an interface; none when it is missing.
  std::optional<uint32_t> uint_property(const char* interface, const char* name);

  // Calls interface.method(leading..., options) with a fresh handle_token among the options and
  // waits up to `limit` for the Response; `pump` runs between the polls when given, else the wait
  // sleeps until the answer or the limit. An error when the call is refused or no answer comes (the
  // request is then closed, so its dialog goes away); a cancel or failure of the request is an
  // Answer with its code. Requests of several threads may wait at once.
  Result<Answer> request(const char* interface, const char* method, std::vector<GVariant*> leading,
                         Options options, std::chrono::milliseconds limit, const Pump& pump = {});
  // CreateSession of the interface: gives the session's object path.
  Result<std::string> create_session(const char* interface, Options options, std::chrono::milliseconds limit,
                                     const Pump& pump = {});
  // Closes a session; a session that is gone already is no error.
  void close_session(const std::string& session);
  // Whether the desktop closed the session (its Closed signal came); looks at pending signals.
  bool session_closed(const std::string& session);
  // Calls that go out together, once every call before them has been answered. A paced step goes
  // out no sooner than the run's spacing after the paced step before it.
  struct Step {
    std::vector<GVariant*> calls;  // each a method's parameters
    bool paced = false;
  };
  // Sends the calls of `steps` in order, on this one connection, each step as soon as it may. The
  // portal handles the calls it has in flight at once on several threads, so they reach the desktop
  // in any order: only calls whose order does not matter share a step. The first refusal ends the
  // run (nothing after it is sent) and is named in the error.
  Status call_in_steps(const char* interface, const char* method, const std::vector<Step>& steps,
                       std::chrono::microseconds spacing = {});
  // A method call without a Request (the Notify* calls of a session); its reply. `fds`, when
  // given, receives the file descriptors that came with the reply (the caller unrefs the list).
  Result<Variant> call(const char* interface, const char* method, GVariant* params,
                       GUnixFDList** fds = nullptr);

 private:
  explicit Portal(GDBusConnection* bus);
  std::string next_token();
  void dispatch();

  GDBusConnection* bus_ = nullptr;
  // The Closed signals of sessions come here; it is iterated only when a session is looked at.
  GMainContext* ctx_ = nullptr;
  std::mutex m_;
  uint64_t counter_ = 0;
  std::vector<std::string> closed_;
  std::vector<std::pair<std::string, guint>> closed_subs_;
};

// The words a user reads for a request that did not end with results; `what` names it ("the
// screenshot"). Empty for an answer with code 0.
std::string failure_text(const Result<Answer>& answer, std::string_view what);

// Restore tokens: one per file, read back as written. Saving makes the file (and keeps it) 0600.
std::optional<std::string> load_token(const std::filesystem::path& file);
Status save_token(const std::filesystem::path& file, const std::string& token);
void forget_token(const std::filesystem::path& file);

}  // namespace pravik::portal
