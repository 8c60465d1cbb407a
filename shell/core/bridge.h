// The page bridge without any toolkit: takes the messages that pages post ({id, cmd, args}),
// routes application commands to the call handler the application gives it and service commands
// ("plugin:<service>|<cmd>") to the shell's services after the access check, keeps each view's event
// subscriptions, and writes every answer and event as a script for the view it is meant for. The GTK
// shell feeds it from its web views; tests feed it directly. It knows nothing of the application.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_outcome.h"
#include "base/result.h"

namespace pravik::shell {

using Json = nlohmann::json;

// The answer to one call: a value, or (ok false) the error text the page receives.
using Outcome = CallOutcome;

// One page view as the bridge knows it.
struct ViewInfo {
  std::uint64_t id = 0;
  std::string window_label;  // empty when the view has no window
  bool local_origin = true;  // loaded from the application's own scheme
};

// A service command as a service sees it, after the access check.
struct ServiceCall {
  std::string service;
  std::string command;
  Json args;
  ViewInfo view;
  std::function<void(Outcome)> reply;  // call exactly once, from any thread
};

// A call of an application command, as the bridge hands it on.
struct PageCall {
  std::string name;
  Json payload = Json::object();
  std::string window_label;  // label of the calling window
  bool in_window = true;     // false for a web view outside a web-view window
  bool local_origin = true;  // the page came from the application's own scheme
  std::function<void(Outcome)> reply;
};

// What answers the application's commands. The application implements it over its dispatcher.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // Answers through call.reply exactly once (from any thread), also for a name that is no command.
  virtual void handle(PageCall call) const = 0;
};

// May a page of this window call this service command ("plugin:<service>|<command>")? The
// application decides from its access lists: an error is the refusal text the page receives.
// Without a check every service command is refused.
using ServiceAccessCheck =
    std::function<Status(std::string_view command, std::string_view window_label, bool local_origin)>;

// Where an event goes.
struct EventTarget {
  std::optional<std::string> label;  // nothing: every window
  static EventTarget all() { return {}; }
  static EventTarget window(std::string l) { return EventTarget{std::move(l)}; }
};

// The shell's services by name ("dialog", "fs", ...). A service answers through the call's reply.
class ServiceRegistry {
 public:
  using Handler = std::function<void(ServiceCall call)>;
  // Services are kept in registration order; a second service of one name is refused.
  bool add(std::string name, Handler handler);
  const Handler* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, Handler>> services_;
};

class Bridge {
 public:
  // Writes a script into one view; the shell moves it to the main thread.
  using ScriptSink = std::function<void(std::uint64_t view_id, std::string script)>;

  Bridge(std::shared_ptr<const CallHandler> calls, std::shared_ptr<ServiceRegistry> services,
         ServiceAccessCheck service_access, ScriptSink sink);

  // Views come and go with their windows.
  void add_view(ViewInfo view);
  void remove_view(std::uint64_t view_id);
  void update_view(const ViewInfo& view);
  // The view's page is gone (its engine process stopped): its subscriptions go with it.
  void forget_subscriptions(std::uint64_t view_id);

  // One message posted by a page. Malformed messages are logged and dropped (without an id there is
  // nobody to answer).
  void on_message(std::uint64_t view_id, std::string_view text);

  // Delivers an event to every subscribed view of the target; callable from any thread.
  Status deliver(const std::string& event, const Json& payload, const EventTarget& target);

  // Only the top frame of a view may reach the bridge. Its message handler lives in a script world
  // of its own (kScriptWorld), where nothing but the relay script runs, and only in the top frame;
  // child frames, whatever page they hold, find no handler in theirs.
  static constexpr std::string_view kScriptWorld = "pravik-bridge";
  static constexpr std::string_view kRelayEvent = "pravik-bridge-post";
  // The page-world script that defines the page side's __PRAVIK_IPC__ object for a view of this label.
  static std::string bootstrap_script(std::string_view window_label);
  // The bridge-world script that passes the page's messages on to the message handler.
  static std::string relay_script();

  // For tests: the subscriptions of one view, and whether a window listens to an event.
  std::size_t subscription_count(std::uint64_t view_id) const;
  bool has_subscriber(std::string_view window_label, std::string_view event) const;

 private:
  struct Subscription {
    std::string event;
    std::int64_t handler = 0;
    std::uint64_t event_id = 0;
  };
  void reply(std::uint64_t view_id, std::int64_t call_id, const Outcome& o);
  void handle_event_service(const ViewInfo& view, std::int64_t call_id, const std::string& command,
                            const Json& args);
  std::optional<ViewInfo> view(std::uint64_t id) const;

  std::shared_ptr<const CallHandler> calls_;
  std::shared_ptr<ServiceRegistry> services_;
  ServiceAccessCheck service_access_;
  ScriptSink sink_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, ViewInfo> views_;
  std::map<std::uint64_t, std::vector<Subscription>> subscriptions_;
  std::uint64_t next_event_id_ = 1;
};

// JSON text safe to place inside a script: ASCII only, invalid UTF-8 replaced.
std::string script_json(const Json& value);

}  // namespace pravik::shell
