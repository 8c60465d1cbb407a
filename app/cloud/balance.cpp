// The kept minutes balance, its file, the balance request and what Settings shows of it.
#include "app/cloud/balance.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/cloud/batch.h"
#include "app/cloud/env.h"
#include "app/cloud/http_client.h"
#include "app/cloud/json_read.h"
#include "app/cloud/key.h"
#include "base/atomic_file.h"
#include "base/text_file.h"
#include "base/tracked_threads.h"

namespace pravik::cloud {
namespace {

namespace jr = json_read;
constexpr const char* kFile = "brindlewave-minutes.json";

std::mutex g_kept_mutex;
std::optional<Kept> g_kept;
std::atomic<int64_t> g_last_refresh_ms{0};

void load_kept_locked() {
  if (g_kept) return;
  g_kept = Kept{};
  auto dir = data_folder();
  if (!dir) return;
  auto text = read_text_file(*dir / kFile);
  if (!text) return;
  if (auto k = parse_kept(*text)) g_kept = *k;
}

void save_kept_locked() {
  auto dir = data_folder();
  if (!dir) return;
  if (Status s = write_file_atomically(*dir / kFile, kept_json(*g_kept)); !s)
    log::warn(kBalance, "Pravik minutes: couldn't keep the balance: {}", s.message());
}

uint32_t whole_minutes(int64_t s) {
  if (s <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(s / 60, 4294967295LL));
}

}  // namespace

bool keep_balance(std::optional<int64_t> seconds_left) {
  if (!seconds_left) return false;
  const int64_t s = *seconds_left;
  bool changed = false, was_low_said = false;
  {
    std::lock_guard l(g_kept_mutex);
    load_kept_locked();
    was_low_said = g_kept->low_said;
    const bool l2 = s > 600 ? false : (s > 0 ? true : was_low_said);
    changed = !g_kept->balance || g_kept->balance->seconds_left != s || l2 != was_low_said;
    g_kept->balance = Balance{s};
    g_kept->low_said = l2;
    if (changed) save_kept_locked();
  }
  if (changed) emit_cloud_changed();
  return s > 0 && s <= 600 && !was_low_said;
}

bool known_out_of_minutes() {
  std::lock_guard l(g_kept_mutex);
  load_kept_locked();
  return g_kept->balance && g_kept->balance->seconds_left <= 0;
}

void refresh_balance_soon() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (now - g_last_refresh_ms.load() < 20000) return;
  g_last_refresh_ms.store(now);
  (void)try_detach_thread("the minutes' balance", [] { (void)refresh_balance(); });
}

std::variant<Balance, ProblemKind> refresh_balance() {
  auto id = maker_identity();
  if (!id) return ProblemKind::unexpected_answer("this computer has no id");
  return fetch_balance(*id);
}

std::string minutes_address(const std::string& path) {
  std::string base = cloud_env()->minutes_server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

std::variant<std::string, ProblemKind> with_mac_headers(const std::string& identity) {
  if (!usable_in_header(identity)) return ProblemKind::unexpected_answer("this computer's id isn't a header");
  return "pravik-mac: " + identity;
}

std::variant<Balance, ProblemKind> fetch_balance(const std::string& identity) {
  if (auto p = http_client_problem()) return *p;
  auto header = with_mac_headers(identity);
  if (auto* p = std::get_if<ProblemKind>(&header)) return *p;
  HttpRequest req;
  req.url = minutes_address("/v1/balance");
  req.timeout = std::chrono::seconds(10);
  req.headers = {std::get<std::string>(header)};
  HttpResponse r = http_send(req);
  if (!r.answered) {
    const std::string text = transport_failure_text(r);
    log::warn(kMinutes, "Pravik minutes: no answer about the balance: {}", text);
    return ProblemKind::no_answer(text);
  }
  if (r.status != 200) {
    log::warn(kMinutes, "Pravik minutes: the balance was refused, HTTP {}: {}", r.status,
              first_chars(r.body, 300));
    return minutes_refusal(r.status, r.body);
  }
  if (r.body_failed) return ProblemKind::no_answer(transport_failure_text(r));
  auto parsed = parse_balance(r.body);
  if (auto* e = std::get_if<std::string>(&parsed))
    return ProblemKind::unexpected_answer("unreadable balance: " + *e);
  const Balance b = std::get<Balance>(parsed);
  bool changed = false;
  {
    std::lock_guard l(g_kept_mutex);
    load_kept_locked();
    const bool had = g_kept->balance.has_value();
    const int64_t before = had ? g_kept->balance->seconds_left : 0;
    bool cleared = false;
    g_kept->balance = b;
    if (b.seconds_left > 600 && g_kept->low_said) {
      g_kept->low_said = false;
      cleared = true;
    }
    changed = !had || before != b.seconds_left || cleared;
    if (changed) save_kept_locked();
  }
  if (changed) emit_cloud_changed();
  log::info(kBalance, "Pravik minutes: {} minutes left", whole_minutes(b.seconds_left));
  return b;
}

MinutesState minutes_state() {
  std::optional<Balance> b;
  {
    std::lock_guard l(g_kept_mutex);
    load_kept_locked();
    b = g_kept->balance;
  }
  MinutesState m;
  if (!b) return m;
  m.minutes_left = whole_minutes(b->seconds_left);
  if (b->seconds_left <= 0) m.problem = "outOfMinutes";
  return m;
}

nlohmann::ordered_json minutes_state_json(const MinutesState& m) {
  nlohmann::ordered_json j;
  j["minutesLeft"] =
      m.minutes_left ? nlohmann::ordered_json(*m.minutes_left) : nlohmann::ordered_json(nullptr);
  j["problem"] = m.problem ? nlohmann::ordered_json(*m.problem) : nlohmann::ordered_json(nullptr);
  return j;
}

void reset_balance_for_tests() {
  std::lock_guard l(g_kept_mutex);
  g_kept.reset();
  g_last_refresh_ms = 0;
}

}  // namespace pravik::cloud
