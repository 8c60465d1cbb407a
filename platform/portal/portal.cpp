#include "platform/portal/portal.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/private_files.h"

namespace pravik::portal {
namespace {

std::string error_text(GError* err, const char* fallback) {
  std::string why = err ? err->message : fallback;
  if (err) g_error_free(err);
  return why;
}

GVariant* options_variant(const Options& options) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : options) g_variant_builder_add(&b, "{sv}", name.c_str(), value);
  return g_variant_builder_end(&b);
}

}  // namespace

Result<std::shared_ptr<Portal>> Portal::connect() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return make_error("there is no session bus: " + error_text(err, "no address"));
  return std::shared_ptr<Portal>(new Portal(bus));
}

Portal::Portal(GDBusConnection* bus) : bus_(bus), ctx_(g_main_context_new()) {}

Portal::~Portal() {
  for (const auto& [path, sub] : closed_subs_) g_dbus_connection_signal_unsubscribe(bus_, sub);
  // Unsubscribing queues the release of the callbacks' data on the context.
  dispatch();
  g_main_context_unref(ctx_);
  g_object_unref(bus_);
}

void Portal::dispatch() {
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
}

std::string Portal::next_token() {
  std::lock_guard lock(m_);
  return "pravik" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
}

uint32_t Portal::version(const char* interface) {
  return uint_property(interface, "version").value_or(0);
}

std::optional<uint32_t> Portal::uint_property(const char* interface, const char* name) {
  GError* err = nullptr;
  GVariant* v =
      g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!v) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  std::optional<uint32_t> out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  g_variant_unref(v);
  return out;
}

namespace {

// One request's wait: the Response, or the end of the time limit, wakes its context.
struct Waiting {
  GMainContext* context = nullptr;
  bool done = false;
  bool timed_out = false;
  Answer answer;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &w->answer.code, &results);
  w->answer.results.reset(results);
  w->done = true;
  g_main_context_wakeup(w->context);
}

gboolean on_time_limit(gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  w->timed_out = true;
  g_main_context_wakeup(w->context);
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<Answer> Portal::request(const char* interface, const char* method, std::vector<GVariant*> leading,
                               Options options, std::chrono::milliseconds limit, const Pump& pump) {
  const std::string token = next_token();
  std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  const std::string path = std::string(kObjectPath) + "/request/" + sender + "/" + token;
  options.emplace_back("handle_token", g_variant_new_string(token.c_str()));

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  for (GVariant* v : leading) g_variant_builder_add_value(&args, v);
  g_variant_builder_add_value(&args, options_variant(options));
  GVariant* params = g_variant_builder_end(&args);

  // A context for this wait alone: requests of other threads wait on theirs.
  Waiting w;
  w.context = g_main_context_new();
  g_main_context_push_thread_default(w.context);
  // Subscribed before the call: the bus knows the match rule before the request can answer.
  const guint sub = g_dbus_connection_signal_subscribe(bus_, kBusName, "org.freedesktop.portal.Request",
                                                       "Response", path.c_str(), nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_response, &w, nullptr);
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, interface, method, params,
                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
  std::string failed;
  if (!reply) {
    failed = std::string("the desktop portal refused ") + method + ": " + error_text(err, "no answer");
  } else {
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Portals before version 0.9 chose the path themselves, where nobody listens.
    if (path != handle)
      failed = std::string("the desktop portal answered ") + method + " on an unexpected path";
    g_variant_unref(reply);
  }
  if (failed.empty()) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, limit.count())));
    g_source_set_callback(timer, on_time_limit, &w, nullptr);
    g_source_attach(timer, w.context);
    while (!w.done && !w.timed_out) {
      if (!pump) {
        g_main_context_iteration(w.context, TRUE);
        continue;
      }
      if (g_main_context_iteration(w.context, FALSE)) continue;
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!w.done) {
      // Closed, so a dialog left open does not answer a call nobody waits for.
      GVariant* r =
          g_dbus_connection_call_sync(bus_, kBusName, path.c_str(), "org.freedesktop.portal.Request", "Close",
                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      failed = std::string("the desktop portal did not answer ") + method + " in time";
    }
  }
  g_dbus_connection_signal_unsubscribe(bus_, sub);
  // Whatever the unsubscription still owes this context runs before the context goes.
  while (g_main_context_iteration(w.context, FALSE)) {
  }
  g_main_context_pop_thread_default(w.context);
  g_main_context_unref(w.context);
  if (!failed.empty()) return make_error(failed);
  return std::move(w.answer);
}

Result<std::string> Portal::create_session(const char* interface, Options options,
                                           std::chrono::milliseconds limit, const Pump& pump) {
  const std::string token = next_token();
  options.emplace_back("session_handle_token", g_variant_new_string(token.c_str()));
  auto answer = request(interface, "CreateSession", {}, std::move(options), limit, pump);
  if (!answer.ok()) return answer.error();
  if (answer->code != 0)
    return make_error(answer->cancelled() ? "the session was refused" : "the desktop portal made no session");
  const char* handle = nullptr;
  if (!answer->results || !g_variant_lookup(answer->results.get(), "session_handle", "&s", &handle) ||
      !handle)
    return make_error("the desktop portal gave no session handle");
  std::string session = handle;

  g_main_context_push_thread_default(ctx_);
  struct Closed {
    Portal* portal;
    std::string session;
  };
  const guint sub = g_dbus_connection_signal_subscribe(
      bus_, kBusName, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        auto* c = static_cast<Closed*>(data);
        c->portal->closed_.push_back(c->session);
      },
      new Closed{this, session}, [](gpointer data) { delete static_cast<Closed*>(data); });
  g_main_context_pop_thread_default(ctx_);
  std::lock_guard lock(m_);
  closed_subs_.emplace_back(session, sub);
  return session;
}

bool Portal::session_closed(const std::string& session) {
  dispatch();
  std::lock_guard lock(m_);
  return std::find(closed_.begin(), closed_.end(), session) != closed_.end();
}

void Portal::close_session(const std::string& session) {
  GVariant* r =
      g_dbus_connection_call_sync(bus_, kBusName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  std::vector<guint> subs;
  {
    std::lock_guard lock(m_);
    for (auto it = closed_subs_.begin(); it != closed_subs_.end();) {
      if (it->first == session) {
        subs.push_back(it->second);
        it = closed_subs_.erase(it);
      } else {
        ++it;
      }
    }
    closed_.erase(std::remove(closed_.begin(), closed_.end(), session), closed_.end());
  }
  for (guint s : subs) g_dbus_connection_signal_unsubscribe(bus_, s);
  dispatch();
}

Result<Variant> Portal::call(const char* interface, const char* method, GVariant* params, GUnixFDList** fds) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(bus_, kBusName, kObjectPath, interface, method,
                                                              params, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
                                                              nullptr, fds, nullptr, &err);
  if (!r)
    return make_error(std::string("the desktop portal refused ") + method + ": " +
                      error_text(err, "no answer"));
  return Variant(r);
}

namespace {

// One run of call_in_steps: the step in flight and what its replies said.
struct Steps {
  GDBusConnection* bus;
  GMainContext* context;
  const char* interface;
  const char* method;
  const std::vector<Portal::Step>* steps;
  int64_t spacing_us = 0;
  int64_t next_paced_us = 0;  // when the next paced step is due (monotonic; 0: now)
  std::size_t next = 0;       // the first step not sent yet
  std::size_t waiting = 0;    // replies still due for the step in flight
  std::string refused;
  bool done = false;
};

void send_step(Steps& run);

gboolean on_spacing_done(gpointer data) {
  send_step(*static_cast<Steps*>(data));
  return G_SOURCE_REMOVE;
}

// A source that fires at its ready time, to the microsecond the loop allows.
gboolean dispatch_ready(GSource*, GSourceFunc callback, gpointer data) {
  return callback(data);
}
GSourceFuncs ready_funcs = {nullptr, nullptr, dispatch_ready, nullptr, nullptr, nullptr};

void on_step_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto& run = *static_cast<Steps*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (reply) {
    g_variant_unref(reply);
  } else {
    std::string why = error_text(err, "no answer");
    if (run.refused.empty()) run.refused = std::move(why);
  }
  // The next step leaves from here, without a turn of the loop in between.
  if (--run.waiting == 0) send_step(run);
}

void send_step(Steps& run) {
  const auto& steps = *run.steps;
  while (run.next < steps.size() && steps[run.next].calls.empty()) ++run.next;
  if (!run.refused.empty() || run.next == steps.size()) {
    run.done = true;
    return;
  }
  const auto& step = steps[run.next];
  if (step.paced && run.spacing_us > 0) {
    // Due times follow a schedule, so the loop's rounding of a wait up to a whole millisecond is
    // made up by the next step; a run that fell far behind (a stall) starts a new schedule rather
    // than sending its backlog at once.
    const int64_t now = g_get_monotonic_time();
    if (run.next_paced_us == 0 || now > run.next_paced_us + 4 * run.spacing_us) run.next_paced_us = now;
    if (now < run.next_paced_us) {
      GSource* timer = g_source_new(&ready_funcs, sizeof(GSource));
      g_source_set_ready_time(timer, run.next_paced_us);
      g_source_set_callback(timer, on_spacing_done, &run, nullptr);
      g_source_attach(timer, run.context);
      g_source_unref(timer);
      return;
    }
    run.next_paced_us += run.spacing_us;
  }
  ++run.next;
  run.waiting = step.calls.size();
  for (GVariant* p : step.calls)
    g_dbus_connection_call(run.bus, kBusName, kObjectPath, run.interface, run.method, p, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, on_step_reply, &run);
}

}  // namespace

Status Portal::call_in_steps(const char* interface, const char* method, const std::vector<Step>& steps,
                             std::chrono::microseconds spacing) {
  // The replies come to a context of this run alone.
  GMainContext* context = g_main_context_new();
  Steps run{bus_, context, interface, method, &steps, spacing.count()};
  g_main_context_push_thread_default(context);
  send_step(run);
  while (!run.done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  // The parameters of the steps never sent are the caller's floating references: dropped here.
  for (std::size_t i = run.next; i < steps.size(); ++i)
    for (GVariant* p : steps[i].calls) g_variant_unref(g_variant_ref_sink(p));
  if (!run.refused.empty())
    return make_error(std::string("the desktop portal refused ") + method + ": " + run.refused);
  return {};
}

std::string failure_text(const Result<Answer>& answer, std::string_view what) {
  const std::string w(what);
  if (!answer.ok()) return "The desktop portal could not start " + w + ": " + answer.message();
  switch (answer->code) {
    case 0:
      return "";
    case 1:
      return w + " was cancelled";
    default:
      return "The desktop refused " + w;
  }
}

std::optional<std::string> load_token(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  std::string token = s.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

Status save_token(const std::filesystem::path& file, const std::string& token) {
  if (Status st = make_private_folder(file.parent_path()); !st.ok()) return st;
  if (Status st = write_file_atomically(file, token, 0600); !st.ok()) return st;
  // A file an earlier run left open to others is closed again.
  make_private_file(file);
  return {};
}

void forget_token(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace pravik::portal
