// The usage store, its files and switch, counting, and the usage thread's pass. Lock order: the
// store mutex before the file lock, never both the other way; the generation counter keeps a save
// or a send that was under way when the user switched off from bringing data back.
#include "app/usage/usage.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/models/http.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "base/tracked_threads.h"
#include "base/uuid.h"

namespace pravik::usage {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr auto kTarget = log::app_target<"brindlewave::usage">;
constexpr const char* kSwitchFile = "brindlewave-usage.json";
constexpr const char* kWaitingFile = "usage-waiting.json";
constexpr const char* kIdFile = "usage-id";

std::optional<std::string> uuid_from(std::string text) {
  const char* ws = " \t\r\n";
  auto b = text.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    text[i] = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The counts file is the program's own and small: a FIFO, a device or a huge file is not it.
std::optional<std::string> read_text(const fs::path& p) {
  auto text = read_placed_file(p, 16u << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

}  // namespace

std::string sanitise_app_version(const std::string& t) {
  if (t.empty() || t.size() > 20) return "unknown";
  for (unsigned char c : t)
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || c > 127) return "unknown";
  return t;
}

std::string sanitise_language(const std::string& t) {
  if (t.size() < 2 || t.size() > 10) return "other";
  for (unsigned char c : t)
    if (!(std::isalpha(c) || c == '-' || c == '_') || c > 127) return "other";
  return t;
}

void apply_count(DayRecord& day, const UsageCount& c) {
  auto& t = day.totals;
  auto inc = [&](std::size_t row) { t[row] = sat_add(t[row], 1); };
  using K = UsageCount::Kind;
  switch (c.kind) {
    case K::dictation: {
      const std::size_t row = c.engine == Engine::on_mac ? 0 : c.engine == Engine::pravik_minutes ? 2 : 4;
      inc(row);
      t[row + 1] = sat_add(t[row + 1], c.seconds);
      break;
    }
    case K::screenshot_copied:
      inc(6);
      break;
    case K::screenshot_text_copied:
      inc(7);
      break;
    case K::screenshot_annotated:
      inc(8);
      break;
    case K::screenshot_into_dictation:
      inc(9);
      break;
    case K::marker_drawing:
      inc(10);
      break;
    case K::text_copied_into_dictation:
      inc(11);
      break;
    case K::recording:
      inc(12);
      t[13] = sat_add(t[13], c.seconds);
      break;
    case K::clipboard_paste:
      inc(14);
      break;
    case K::story_dictation:
      inc(15);
      break;
    case K::recording_copied:
      inc(16);
      break;
    case K::recording_editor_opened:
      inc(17);
      break;
    case K::recording_exported:
      inc(18);
      break;
    case K::clipboard_opened:
      inc(19);
      break;
  }
}

std::string waiting_text(const Days& days) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [key, d] : days) {
    nlohmann::ordered_json r;
    nlohmann::ordered_json f;
    f["app_version"] = d.facts.app_version;
    f["macos_version"] = d.facts.macos_version;
    f["chip"] = d.facts.chip;
    f["language"] = d.facts.language;
    r["facts"] = f;
    r["active_id"] = d.active_id;
    r["active_sent"] = d.active_sent;
    r["use_id"] = d.use_id;
    nlohmann::ordered_json totals;
    for (std::size_t i = 0; i < kCounterKeys.size(); ++i) totals[kCounterKeys[i]] = d.totals[i];
    r["totals"] = totals;
    all[key] = r;
  }
  nlohmann::ordered_json out;
  out["days"] = all;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Days> parse_waiting(std::string_view bytes) {
  auto j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return make_error("not a JSON object");
  Days days;
  if (!j.contains("days")) return days;
  if (!j["days"].is_object()) return make_error("`days` is not an object");
  for (const auto& [key, v] : j["days"].items()) {
    if (!v.is_object()) return make_error("a day is not an object");
    DayRecord d;
    if (!v.contains("facts") || !v["facts"].is_object()) return make_error("missing field `facts`");
    const auto& f = v["facts"];
    if (!f.contains("app_version") || !f["app_version"].is_string() || !f.contains("macos_version") ||
        !f["macos_version"].is_number_unsigned() || f["macos_version"].get<std::uint64_t>() > UINT32_MAX ||
        !f.contains("chip") || !f["chip"].is_string() || !f.contains("language") ||
        !f["language"].is_string())
      return make_error("damaged `facts`");
    d.facts = {f["app_version"].get<std::string>(), f["macos_version"].get<std::uint32_t>(),
               f["chip"].get<std::string>(), f["language"].get<std::string>()};
    if (d.facts.chip != "apple_silicon" && d.facts.chip != "intel") return make_error("unknown `chip`");
    if (!v.contains("active_id") || !v["active_id"].is_string() || !v.contains("use_id") ||
        !v["use_id"].is_string())
      return make_error("missing event ids");
    d.active_id = v["active_id"].get<std::string>();
    d.use_id = v["use_id"].get<std::string>();
    if (v.contains("active_sent")) {
      if (!v["active_sent"].is_boolean()) return make_error("damaged `active_sent`");
      d.active_sent = v["active_sent"].get<bool>();
    }
    if (v.contains("totals")) {
      if (!v["totals"].is_object()) return make_error("damaged `totals`");
      for (std::size_t i = 0; i < kCounterKeys.size(); ++i) {
        auto it = v["totals"].find(kCounterKeys[i]);
        if (it == v["totals"].end()) continue;
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
          return make_error("damaged counter");
        d.totals[i] = it->get<std::uint32_t>();
      }
    }
    days[key] = std::move(d);
  }
  return days;
}

std::optional<long> day_number(const std::string& key) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(key[i]))) return std::nullopt;
  y = std::stoi(key.substr(0, 4));
  m = unsigned(std::stoi(key.substr(5, 2)));
  d = unsigned(std::stoi(key.substr(8, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

Json events_body(const std::vector<PendingEvent>& events, const std::string& install_id,
                 const std::string& created_at) {
  static const std::vector<std::string> allowed = [] {
    std::vector<std::string> a = {"$geoip_disable", "$ip",  "day",     "app_version",
                                  "macos_version",  "chip", "language"};
    for (const char* k : kCounterKeys) a.push_back(k);
    return a;
  }();
  Json batch = Json::array();
  for (const auto& e : events) {
    Json props = {{"$geoip_disable", true},
                  {"$ip", "0.0.0.0"},
                  {"day", e.day},
                  {"app_version", sanitise_app_version(e.facts.app_version)},
                  {"macos_version", e.facts.macos_version},
                  {"chip", e.facts.chip},
                  {"language", sanitise_language(e.facts.language)}};
    if (e.kind == EventKind::daily_use)
      for (std::size_t i = 0; i < kCounterKeys.size(); ++i) props[kCounterKeys[i]] = e.totals[i];
    for (auto it = props.begin(); it != props.end();)
      it = std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end() ? props.erase(it)
                                                                                : std::next(it);
    batch.push_back({{"event", e.kind == EventKind::app_active ? "app_active" : "daily_use"},
                     {"uuid", e.uuid},
                     {"distinct_id", install_id},
                     {"timestamp", e.day + "T12:00:00.000Z"},
                     {"options", {{"process_person_profile", false}, {"disable_skew_correction", true}}},
                     {"properties", props}});
  }
  return {{"batch", batch}, {"created_at", created_at}};
}

std::vector<std::string> delivered_ids(const std::vector<std::string>& sent, const Json& results) {
  std::vector<std::string> out;
  for (const auto& id : sent) {
    auto it = results.find(id);
    if (it == results.end() || !it->is_object()) continue;
    auto r = it->find("result");
    if (r == it->end() || !r->is_string() || r->get<std::string>() == "retry") continue;
    out.push_back(id);
  }
  return out;
}

SendOutcome judge_reply(long status, const std::string& body, const std::vector<std::string>& sent) {
  if (status == 401 || status == 403) {
    log::error(kTarget,
               "Usage counts: the analytics service refused the project key (HTTP {}), so the counts wait "
               "for a later try.",
               status);
    return {};
  }
  if (status == 404 || status == 408 || status == 429 || (status >= 500 && status <= 599)) return {};
  if (status == 200) {
    auto j = Json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("results") && j["results"].is_object())
      return {SendOutcome::Kind::some, delivered_ids(sent, j["results"])};
  }
  return {SendOutcome::Kind::all, {}};
}

std::chrono::seconds backoff_for(std::uint32_t n) {
  if (n <= 1) return std::chrono::seconds(300);
  if (n == 2) return std::chrono::seconds(900);
  if (n == 3) return std::chrono::seconds(3600);
  return std::chrono::seconds(21600);
}

std::shared_ptr<UsageService> UsageService::start(UsageEnv env) {
  if (!env.mono_now) env.mono_now = [] { return std::chrono::steady_clock::now(); };
  if (!env.today) env.today = local_day_key;
  if (!env.created_at) env.created_at = utc_now_rfc3339;
  if (!env.setup_has_ended)
    env.setup_has_ended = [folder = env.folder] {
      if (!folder) return false;
      auto t = read_text(*folder / "setup-state");
      if (!t) return false;
      const char* ws = " \t\r\n";
      auto b = t->find_first_not_of(ws);
      return b != std::string::npos && t->substr(b, t->find_last_not_of(ws) - b + 1) == "ended";
    };
  if (!env.folder) {
    log::warn(kTarget, "Usage counts: no data folder, so nothing is counted");
    return nullptr;
  }
  std::shared_ptr<UsageService> s(new UsageService(std::move(env)));
  // Counting needs the user's yes: without a readable switch file the counts stay off.
  if (auto text = read_text(*s->env_.folder / kSwitchFile)) {
    auto j = Json::parse(*text, nullptr, false);
    s->on_ =
        !j.is_discarded() && j.is_object() && j.contains("on") && j["on"].is_boolean() && j["on"].get<bool>();
  }
  if (s->on_)
    if (auto text = read_text(*s->env_.folder / kWaitingFile))
      if (auto days = parse_waiting(*text)) s->days_ = std::move(days.value());
  log::info(kTarget, "Usage counts are {}", s->on_ ? "on" : "off");
  return s;
}

bool UsageService::usage_counts_on() {
  std::lock_guard lock(store_mutex_);
  return on_;
}

Status UsageService::set_usage_counts(bool on) {
  std::lock_guard lock(store_mutex_);
  const fs::path folder = *env_.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (auto st = write_file_atomically(folder / kSwitchFile, on ? R"({"on":true})" : R"({"on":false})", 0600);
      !st)
    return st;
  on_ = on;
  if (!on) {
    days_.clear();
    next_try_.reset();
    failed_tries_ = 0;
    std::lock_guard files(file_mutex_);
    generation_.fetch_add(1);
    for (const char* name : {kIdFile, kWaitingFile}) {
      std::error_code rm;
      fs::remove(folder / name, rm);
      if (rm)
        log::warn(kTarget, "Usage counts: could not delete {}: {}", (folder / name).string(), rm.message());
    }
  }
  log::info(kTarget, "Usage counts switched {}", on ? "on" : "off");
  return {};
}

bool UsageService::ensure_day_locked(const std::string& key) {
  if (days_.count(key)) return false;
  DayRecord d;
  d.facts = env_.facts ? env_.facts() : Facts{};
  d.active_id = random_uuid();
  d.use_id = random_uuid();
  days_.emplace(key, std::move(d));
  return true;
}

void UsageService::write_waiting(const Days& snapshot, std::uint64_t generation) {
  std::lock_guard files(file_mutex_);
  if (generation != generation_.load()) return;
  if (auto st = write_file_atomically(*env_.folder / kWaitingFile, waiting_text(snapshot), 0600); !st)
    log::warn(kTarget, "Usage counts: could not keep what is waiting: {}", st.message());
}

void UsageService::record_count(const UsageCount& count) {
  Days snapshot;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(store_mutex_);
    if (!on_ || !setup_ended_) return;
    const std::string key = env_.today();
    ensure_day_locked(key);
    apply_count(days_[key], count);
    snapshot = days_;
    generation = generation_.load();
  }
  write_waiting(snapshot, generation);
}

void UsageService::mark_setup_ended() {
  std::lock_guard lock(store_mutex_);
  setup_ended_ = true;
}

std::optional<std::string> UsageService::install_id(std::uint64_t generation) {
  std::lock_guard files(file_mutex_);
  if (generation != generation_.load()) return std::nullopt;
  const fs::path file = *env_.folder / kIdFile;
  if (auto text = read_text(file))
    if (auto id = uuid_from(*text)) return id;
  std::string id = random_uuid();
  if (auto st = write_file_atomically(file, id, 0600); !st) {
    log::warn(kTarget, "Usage counts: could not keep an ID, so nothing is sent: {}", st.message());
    return std::nullopt;
  }
  return id;
}

SendOutcome UsageService::send_events(const std::string& id, const std::vector<PendingEvent>& events) {
  const std::string created = env_.created_at();
  models::http::Request req;
  req.method = "POST";
  req.url = env_.endpoint + "/i/v1/analytics/events";
  req.body = events_body(events, id, created).dump();
  req.connect_timeout = std::chrono::seconds(5);
  req.timeout = std::chrono::seconds(10);
  req.headers = {"content-type: application/json",
                 "Authorization: Bearer " + env_.key,
                 "PostHog-Sdk-Info: pravik-app/" + sanitise_app_version(env_.app_version),
                 "PostHog-Request-Id: " + random_uuid(),
                 "posthog-attempt: 1",
                 "PostHog-Request-Timestamp: " + created};
  auto reply = models::http::send(req);
  if (reply.end != models::http::SendEnd::done) return {};
  std::vector<std::string> sent;
  for (const auto& e : events) sent.push_back(e.uuid);
  return judge_reply(reply.head.status, reply.body, sent);
}

void UsageService::usage_pass() {
  const bool ended = env_.setup_has_ended();
  std::vector<PendingEvent> events;
  Days snapshot;
  std::uint64_t generation = 0;
  bool changed = false;
  {
    std::lock_guard lock(store_mutex_);
    setup_ended_ = ended;
    if (!on_ || !setup_ended_) return;
    const std::string today = env_.today();
    changed = ensure_day_locked(today);
    const auto today_n = day_number(today).value_or(0);
    for (auto it = days_.begin(); it != days_.end();) {
      auto n = day_number(it->first);
      if (!n || today_n - *n < -1 || today_n - *n > 30) {
        it = days_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (!next_try_ || env_.mono_now() >= *next_try_)
      for (const auto& [key, d] : days_) {
        if (!d.active_sent) events.push_back({EventKind::app_active, d.active_id, key, d.facts, d.totals});
        if (day_number(key).value_or(0) < today_n)
          events.push_back({EventKind::daily_use, d.use_id, key, d.facts, d.totals});
      }
    snapshot = days_;
    generation = generation_.load();
  }
  if (changed) write_waiting(snapshot, generation);
  // Without a project key there is nowhere to send to; the counts wait until one is set.
  if (events.empty() || env_.key.empty()) return;
  auto id = install_id(generation);
  if (!id) return;
  auto outcome = send_events(*id, events);
  std::lock_guard lock(store_mutex_);
  if (generation != generation_.load()) return;
  std::vector<std::string> delivered;
  if (outcome.kind == SendOutcome::Kind::all)
    for (const auto& e : events) delivered.push_back(e.uuid);
  else if (outcome.kind == SendOutcome::Kind::some)
    delivered = outcome.ids;
  if (delivered.size() == events.size()) {
    failed_tries_ = 0;
    next_try_.reset();
  } else {
    failed_tries_ = failed_tries_ == UINT32_MAX ? failed_tries_ : failed_tries_ + 1;
    next_try_ = env_.mono_now() + backoff_for(failed_tries_);
  }
  log::info(kTarget, "Usage counts: {} of {} sent{}", delivered.size(), events.size(),
            delivered.size() == events.size() ? "" : "; the rest wait for a later try");
  if (delivered.empty()) return;
  auto has = [&](const std::string& uuid) {
    return std::find(delivered.begin(), delivered.end(), uuid) != delivered.end();
  };
  for (auto& [key, d] : days_)
    if (has(d.active_id)) d.active_sent = true;
  std::erase_if(days_, [&](const auto& kv) { return has(kv.second.use_id); });
  snapshot = days_;
  generation = generation_.load();
  // The write takes the file lock; the store mutex is held here, which keeps the documented order.
  write_waiting(snapshot, generation);
}

void UsageService::start_thread() {
  // The thread keeps the service alive until the process ends; it is tracked, so that a clean exit
  // ends it (and lets the service go) before static destruction.
  (void)try_start_tracked_thread("the usage counts", [self = shared_from_this()] {
    if (!sleep_unless_ending(std::chrono::seconds(30))) return;
    do {
      self->usage_pass();
    } while (sleep_unless_ending(std::chrono::seconds(60)));
  });
}

Days UsageService::days() {
  std::lock_guard lock(store_mutex_);
  return days_;
}

std::optional<std::chrono::steady_clock::time_point> UsageService::next_try() {
  std::lock_guard lock(store_mutex_);
  return next_try_;
}

std::uint32_t UsageService::failed_tries() {
  std::lock_guard lock(store_mutex_);
  return failed_tries_;
}

namespace {
std::mutex g_mutex;
std::shared_ptr<UsageService> g_service;
}  // namespace

void install_usage(std::shared_ptr<UsageService> service) {
  std::lock_guard lock(g_mutex);
  g_service = std::move(service);
}

std::shared_ptr<UsageService> usage_service() {
  std::lock_guard lock(g_mutex);
  return g_service;
}

void count_usage(const UsageCount& count) {
  auto s = usage_service();
  if (!s) return;
  (void)try_detach_thread("a usage count", [s, count] { s->record_count(count); });
}

Facts system_facts(const std::string& app_version, const std::string& language) {
  Facts f;
  f.app_version = sanitise_app_version(app_version);
  struct utsname u {};
  if (::uname(&u) == 0) {
    unsigned long major = std::strtoul(u.release, nullptr, 10);
    f.macos_version = major > UINT32_MAX ? 0 : std::uint32_t(major);
  }
#if defined(__aarch64__)
  f.chip = "apple_silicon";
#else
  f.chip = "intel";
#endif
  f.language = sanitise_language(language);
  return f;
}

std::string local_day_key() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string utc_now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, int(ms % 1000));
  return out;
}

}  // namespace pravik::usage
