// Message routing, subscriptions and answer scripts of the page bridge.
#include "shell/core/bridge.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/log.h"

namespace pravik::shell {
namespace {
constexpr std::string_view kTarget = "vakro_app_lib::shell::bridge";
constexpr std::string_view kPluginPrefix = "plugin:";
// A message tree is copied and freed by recursion, one frame per level, so a page could end the
// process with deep enough nesting; no page call comes near this depth.
constexpr std::size_t kMaxMessageDepth = 128;
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Of a message over the size limit only this head is read, for the id to answer.
constexpr std::size_t kOversizeHeadBytes = 4096;

// What a message is, found without building it: its deepest nesting and the id of the call. The
// SAX parser keeps its own state in a vector, so this pass does not recurse however deep it goes.
// It reads strictly, as the parse of a call does: text after the value makes the message malformed.
class MessageShape : public nlohmann::json_sax<Json> {
 public:
  std::size_t max_depth = 0;
  bool object = false;  // the outermost value is an object
  std::optional<std::int64_t> id;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return v <= number_unsigned_t(INT64_MAX) ? integer(std::int64_t(v)) : other();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    return open();
  }
  bool key(string_t& k) override {
    id_next_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    valid = false;
    // The parser's message ends by quoting the text it last read, which is the page's: only what
    // comes before that quote is the parser's own reason.
    std::string_view why(e.what());
    why = why.substr(0, why.find("; last read:"));
    lone_surrogate = why.find("invalid string: surrogate U+") != std::string_view::npos;
    return false;
  }
  bool valid = true;  // the text is JSON through to its end (half pairs aside, where lone_surrogate is set)
  // The text holds an escape of half a UTF-16 pair with no other half: JSON's grammar allows it and
  // a page's JSON.stringify writes it, but it is no text this side can hold.
  bool lone_surrogate = false;

 private:
  // As in the tree the parser builds, the last of two "id" members counts.
  bool integer(std::int64_t v) {
    if (id_next_) id = v;
    id_next_ = false;
    return true;
  }
  bool other() {
    if (id_next_) id.reset();
    id_next_ = false;
    return true;
  }
  bool open() {
    other();
    max_depth = std::max(max_depth, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool id_next_ = false;
};

// The text with every escape of half a UTF-16 pair written as an escaped space, at the same length:
// what is left tells whether the rest of the message is a call. An escaped backslash is stepped
// over whole, so the text "\\ud800" is left as it is.
std::string without_surrogate_escapes(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    if (out[i + 1] == 'u' && i + 6 <= out.size()) {
      unsigned value = 0;
      bool hex = true;
      for (std::size_t k = i + 2; k < i + 6 && hex; ++k) {
        const char c = out[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        hex = digit >= 0;
        value = value * 16 + unsigned(digit < 0 ? 0 : digit);
      }
      if (hex && value >= 0xD800 && value <= 0xDFFF) out.replace(i + 2, 4, "0020");
    }
    ++i;
  }
  return out;
}

MessageShape shape_of(std::string_view text) {
  MessageShape shape;
  Json::sax_parse(text.begin(), text.end(), &shape, nlohmann::detail::input_format_t::json, true);
  if (!shape.valid && shape.lone_surrogate) {
    // The parser stops at the first half pair: the message counts as a call only if the rest of
    // it is one, read in full for its depth and id.
    const std::string rest = without_surrogate_escapes(text);
    MessageShape whole;
    Json::sax_parse(rest.begin(), rest.end(), &whole, nlohmann::detail::input_format_t::json, true);
    whole.lone_surrogate = whole.valid;
    return whole;
  }
  return shape;
}
}  // namespace

std::string script_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool ServiceRegistry::add(std::string name, Handler handler) {
  for (const auto& s : services_) {
    if (s.first == name) return false;
  }
  services_.emplace_back(std::move(name), std::move(handler));
  return true;
}

const ServiceRegistry::Handler* ServiceRegistry::find(std::string_view name) const {
  for (const auto& s : services_) {
    if (s.first == name) return &s.second;
  }
  return nullptr;
}

std::vector<std::string> ServiceRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& s : services_) out.push_back(s.first);
  return out;
}

Bridge::Bridge(std::shared_ptr<const CallHandler> calls, std::shared_ptr<ServiceRegistry> services,
               ServiceAccessCheck service_access, ScriptSink sink)
    : calls_(std::move(calls)),
      services_(std::move(services)),
      service_access_(std::move(service_access)),
      sink_(std::move(sink)) {}

void Bridge::add_view(ViewInfo v) {
  std::lock_guard lock(mutex_);
  views_[v.id] = std::move(v);
}

void Bridge::update_view(const ViewInfo& v) {
  std::lock_guard lock(mutex_);
  views_[v.id] = v;
}

void Bridge::forget_subscriptions(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  subscriptions_.erase(id);
}

void Bridge::remove_view(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  views_.erase(id);
  subscriptions_.erase(id);
}

std::optional<ViewInfo> Bridge::view(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(id);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

std::size_t Bridge::subscription_count(std::uint64_t view_id) const {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(view_id);
  return it == subscriptions_.end() ? 0 : it->second.size();
}

bool Bridge::has_subscriber(std::string_view window_label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, v] : views_) {
    if (v.window_label != window_label) continue;
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) continue;
    for (const auto& s : it->second) {
      if (s.event == event) return true;
    }
  }
  return false;
}

std::string Bridge::bootstrap_script(std::string_view window_label) {
  // The page's world has no message handler of its own: post hands the text to the relay in the
  // bridge's world, which takes it (and says so by cancelling the event).
  return "(function(){if(window.__PRAVIK_IPC__)return;var d=document,E=CustomEvent;"
         "var o={label:" +
         script_json(std::string(window_label)) + ",post:function(m){var e=new E('" +
         std::string(kRelayEvent) +
         "',{detail:String(m),cancelable:true});"
         "if(d.dispatchEvent(e))throw new Error('The page bridge is not available');}};"
         "Object.defineProperty(window,'__PRAVIK_IPC__',{value:o,writable:false,configurable:false});})();";
}

std::string Bridge::relay_script() {
  return "(function(){var "
         "h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.pravik;"
         "if(!h)return;document.addEventListener('" +
         std::string(kRelayEvent) +
         "',function(e){if(typeof e.detail!=='string')return;"
         "e.preventDefault();e.stopImmediatePropagation();h.postMessage(e.detail);},true);})();";
}

void Bridge::reply(std::uint64_t view_id, std::int64_t call_id, const Outcome& o) {
  if (!sink_) return;
  sink_(view_id, "window.__PRAVIK_IPC__&&window.__PRAVIK_IPC__.reply&&window.__PRAVIK_IPC__.reply(" +
                     std::to_string(call_id) + "," + (o.ok ? "true" : "false") + "," + script_json(o.value) +
                     ");");
}

void Bridge::on_message(std::uint64_t view_id, std::string_view text) {
  auto v = view(view_id);
  if (!v) {
    log::warn(kTarget, "A message came from a view the shell does not know; it was dropped.");
    return;
  }
  // The limits are checked before the message becomes a tree: only then is building it safe.
  const bool oversize = text.size() > kMaxMessageBytes;
  const MessageShape shape = shape_of(oversize ? text.substr(0, kOversizeHeadBytes) : text);
  if (oversize || shape.max_depth > kMaxMessageDepth) {
    const std::string why =
        oversize ? "A call may carry at most " + std::to_string(kMaxMessageBytes) + " bytes"
                 : "A call may nest at most " + std::to_string(kMaxMessageDepth) + " levels deep";
    log::warn(kTarget, "The window '{}' posted a call over the bridge's limits ({}); it was refused.",
              v->window_label, why);
    // Malformed text is dropped as any malformed message is; of an oversized one only the head was
    // read, so its id is all there is to go on.
    if (shape.object && shape.id && (oversize || shape.valid))
      reply(view_id, *shape.id, Outcome::failure(why));
    return;
  }
  if (shape.lone_surrogate && shape.object && shape.id) {
    log::warn(kTarget, "The window '{}' posted a call holding half of a UTF-16 pair; it was refused.",
              v->window_label);
    reply(view_id, *shape.id,
          Outcome::failure("A call's text may not hold a lone surrogate (half of a UTF-16 pair)"));
    return;
  }
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) {
    log::warn(kTarget, "The window '{}' posted a message that is not a call; it was dropped.",
              v->window_label);
    return;
  }
  const std::int64_t call_id = msg["id"].get<std::int64_t>();
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    reply(view_id, call_id, Outcome::failure("A call must name its command"));
    return;
  }
  const std::string cmd = msg["cmd"].get<std::string>();
  Json args = msg.contains("args") ? msg["args"] : Json::object();

  if (cmd.rfind(kPluginPrefix, 0) == 0) {
    Status admitted = service_access_
                          ? service_access_(cmd, v->window_label, v->local_origin)
                          : make_error("Command " + cmd + " refused: the shell has no access lists");
    if (!admitted) {
      log::warn(kTarget,
                "Refused the service command {} from the window '{}': the access lists do not grant it.", cmd,
                v->window_label);
      reply(view_id, call_id, Outcome::failure(admitted.message()));
      return;
    }
    auto bar = cmd.find('|');
    if (bar == std::string::npos) {
      reply(view_id, call_id, Outcome::failure("Command " + cmd + " not found"));
      return;
    }
    std::string service = cmd.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
    std::string command = cmd.substr(bar + 1);
    if (service == "event") {
      handle_event_service(*v, call_id, command, args);
      return;
    }
    const ServiceRegistry::Handler* handler = services_ ? services_->find(service) : nullptr;
    if (!handler) {
      reply(view_id, call_id, Outcome::failure("The service " + service + " is not available in this build"));
      return;
    }
    ServiceCall call{service, command, std::move(args), *v, nullptr};
    call.reply = [this, view_id, call_id](Outcome o) { reply(view_id, call_id, o); };
    (*handler)(std::move(call));
    return;
  }

  if (!calls_) {
    reply(view_id, call_id, Outcome::failure("Command " + cmd + " not found"));
    return;
  }
  PageCall call;
  call.name = cmd;
  call.payload = std::move(args);
  call.window_label = v->window_label;
  call.in_window = !v->window_label.empty();
  call.local_origin = v->local_origin;
  call.reply = [this, view_id, call_id](Outcome o) { reply(view_id, call_id, o); };
  calls_->handle(std::move(call));
}

void Bridge::handle_event_service(const ViewInfo& v, std::int64_t call_id, const std::string& command,
                                  const Json& args) {
  if (command == "listen") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
        !args.contains("handler") || !args["handler"].is_number_integer()) {
      reply(v.id, call_id, Outcome::failure("A subscription needs an event name and a handler"));
      return;
    }
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_event_id_++;
      subscriptions_[v.id].push_back(
          Subscription{args["event"].get<std::string>(), args["handler"].get<std::int64_t>(), id});
    }
    reply(v.id, call_id, Outcome::success(id));
    return;
  }
  if (command == "unlisten") {
    if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
      reply(v.id, call_id, Outcome::failure("An unsubscription needs the event id"));
      return;
    }
    const auto id = args["eventId"].get<std::uint64_t>();
    {
      std::lock_guard lock(mutex_);
      auto& subs = subscriptions_[v.id];
      std::erase_if(subs, [&](const Subscription& s) { return s.event_id == id; });
    }
    reply(v.id, call_id, Outcome::success(nullptr));
    return;
  }
  if (command == "emit" || command == "emit_to") {
    // Pages never send events of their own in this program.
    reply(v.id, call_id, Outcome::failure("Pages cannot send events"));
    return;
  }
  reply(v.id, call_id, Outcome::failure("Command plugin:event|" + command + " not found"));
}

Status Bridge::deliver(const std::string& event, const Json& payload, const EventTarget& target) {
  std::vector<std::pair<std::uint64_t, std::string>> scripts;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, v] : views_) {
      if (target.label && v.window_label != *target.label) continue;
      auto it = subscriptions_.find(id);
      if (it == subscriptions_.end()) continue;
      for (const auto& s : it->second) {
        if (s.event != event) continue;
        Json message = {{"event", event}, {"id", s.event_id}, {"payload", payload}};
        scripts.emplace_back(
            id, "window.__PRAVIK_IPC__&&window.__PRAVIK_IPC__.event&&window.__PRAVIK_IPC__.event(" +
                    std::to_string(s.handler) + "," + script_json(message) + ");");
      }
    }
  }
  if (sink_) {
    for (auto& [id, script] : scripts) sink_(id, std::move(script));
  }
  return {};
}

}  // namespace pravik::shell
