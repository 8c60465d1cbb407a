// Anonymous daily usage counts: the store of days not yet delivered ("usage-waiting.json"), the
// user's switch ("brindlewave-usage.json"; off until the user turns it on), the one counting entry
// point other subsystems call, and the usage thread's pass that sends "app_active" and "daily_use"
// events to the analytics endpoint and removes what was delivered. Start-up makes one service and
// installs it; tests make their own with a fake clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::usage {

inline constexpr std::array<const char*, 20> kCounterKeys = {"dictations_on_mac",
                                                             "dictation_seconds_on_mac",
                                                             "dictations_pravik_minutes",
                                                             "dictation_seconds_pravik_minutes",
                                                             "dictations_own_key",
                                                             "dictation_seconds_own_key",
                                                             "screenshots_copied",
                                                             "screenshots_text_copied",
                                                             "screenshots_annotated",
                                                             "screenshots_into_dictation",
                                                             "marker_drawings",
                                                             "texts_copied_into_dictation",
                                                             "recordings",
                                                             "recording_seconds",
                                                             "clipboard_pastes",
                                                             "story_dictations",
                                                             "recordings_copied",
                                                             "recording_editor_opens",
                                                             "recordings_exported",
                                                             "clipboard_opens"};

struct Facts {
  std::string app_version;
  std::uint32_t macos_version = 0;  // the system's major version; on Linux the kernel's major number
  std::string chip;                 // "apple_silicon" or "intel"
  std::string language;
  bool operator==(const Facts&) const = default;
};

struct DayRecord {
  Facts facts;
  std::string active_id;
  bool active_sent = false;
  std::string use_id;
  std::array<std::uint32_t, 20> totals{};
  bool operator==(const DayRecord&) const = default;
};

using Days = std::map<std::string, DayRecord>;

enum class Engine { on_mac, pravik_minutes, own_key };

struct UsageCount {
  enum class Kind {
    dictation,
    screenshot_copied,
    screenshot_text_copied,
    screenshot_annotated,
    screenshot_into_dictation,
    marker_drawing,
    text_copied_into_dictation,
    recording,
    clipboard_paste,
    story_dictation,
    recording_copied,
    recording_editor_opened,
    recording_exported,
    clipboard_opened
  };
  Kind kind = Kind::dictation;
  Engine engine = Engine::on_mac;
  std::uint32_t seconds = 0;
};

std::string sanitise_app_version(const std::string& text);
std::string sanitise_language(const std::string& text);
void apply_count(DayRecord& day, const UsageCount& count);

std::string waiting_text(const Days& days);
Result<Days> parse_waiting(std::string_view bytes);
// Days since 1970-01-01 of a "%Y-%m-%d" key, or none when it is no such date.
std::optional<long> day_number(const std::string& key);

enum class EventKind { app_active, daily_use };
struct PendingEvent {
  EventKind kind = EventKind::app_active;
  std::string uuid;
  std::string day;
  Facts facts;
  std::array<std::uint32_t, 20> totals{};
};

// The request body: keys sorted, properties filtered through the allow-list.
nlohmann::json events_body(const std::vector<PendingEvent>& events, const std::string& install_id,
                           const std::string& created_at);
// The ids the reply's "results" object counts as delivered.
std::vector<std::string> delivered_ids(const std::vector<std::string>& sent, const nlohmann::json& results);

struct SendOutcome {
  enum class Kind { all, none, some } kind = Kind::none;
  std::vector<std::string> ids;  // for some
};

// Judges the analytics endpoint's reply. A refused key (401, 403) keeps the events: it is a set-up
// fault on this side, not the service dropping them.
SendOutcome judge_reply(long status, const std::string& body, const std::vector<std::string>& sent);

// The wait after n failed sends in a row.
std::chrono::seconds backoff_for(std::uint32_t failed_tries);

struct UsageEnv {
  std::optional<std::filesystem::path> folder;  // none: the store stays absent
  std::string endpoint;                         // "https://host", with no trailing "/"
  std::string key;                              // the analytics project key; never logged
  std::string app_version;
  std::function<Facts()> facts;
  std::function<std::string()> today;  // the local calendar date as a day key
  std::function<std::chrono::steady_clock::time_point()> mono_now;
  std::function<std::string()> created_at;  // RFC 3339 UTC with milliseconds
  std::function<bool()> setup_has_ended;
};

class UsageService : public std::enable_shared_from_this<UsageService> {
 public:
  // Loads the switch and, when on, the waiting days.
  static std::shared_ptr<UsageService> start(UsageEnv env);

  bool usage_counts_on();
  Status set_usage_counts(bool on);
  void record_count(const UsageCount& count);
  void mark_setup_ended();
  void usage_pass();
  void start_thread();  // 30 s, then a pass every 60 s, for the life of the process

  // For tests and the page.
  Days days();
  std::optional<std::chrono::steady_clock::time_point> next_try();
  std::uint32_t failed_tries();

 private:
  explicit UsageService(UsageEnv env) : env_(std::move(env)) {}
  bool ensure_day_locked(const std::string& key);
  void write_waiting(const Days& snapshot, std::uint64_t generation);
  std::optional<std::string> install_id(std::uint64_t generation);
  SendOutcome send_events(const std::string& install_id, const std::vector<PendingEvent>& events);

  UsageEnv env_;
  std::mutex store_mutex_;
  bool on_ = false;
  bool setup_ended_ = false;
  Days days_;
  std::optional<std::chrono::steady_clock::time_point> next_try_;
  std::uint32_t failed_tries_ = 0;
  std::mutex file_mutex_;
  std::atomic<std::uint64_t> generation_{0};
};

void install_usage(std::shared_ptr<UsageService> service);
std::shared_ptr<UsageService> usage_service();

// The one entry point for every subsystem: returns at once; the count is applied on its own thread.
void count_usage(const UsageCount& count);

// This system's facts under the keys the events carry.
Facts system_facts(const std::string& app_version, const std::string& language);
std::string local_day_key();
std::string utc_now_rfc3339();

}  // namespace pravik::usage
