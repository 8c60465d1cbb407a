// The settings loader and writer. The record is stored whole under the key "settings" of the store
// file; provider keys go to the credential store, read once per process and written only when they
// change, so a keyring that could not be read is never overwritten with empty keys. The store is
// never asked under the settings lock.
#include "app/settings/settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "app/config/app_dirs.h"
#include "app/settings/bounds.h"
#include "app/settings/defaults.h"
#include "app/settings/settings_rescue.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/services/store/store.h"

namespace pravik::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::app_target<"settings">;
// After a failed keyring read, wait this long before asking again, so loads stay quick.
constexpr auto kKeyRetryAfter = std::chrono::seconds(30);

// ---- provider keys -------------------------------------------------------------------------------
//
// The credential store is asked only outside the settings lock: keys are read into the cache
// before the lock is taken, and the keys a write changed are written after it is let go. A store
// that hangs therefore never holds up the other settings commands.

struct KeyEntry {
  enum State { unknown, known, unavailable } state = unknown;
  std::string value;  // when known: the key in the credential store ("" for none)
  std::chrono::steady_clock::time_point retry_after{};
  // A key set here that the credential store has not taken yet (it failed or did not answer). It
  // counts as the provider's key, so the key the user typed is not lost, and it is written again
  // with a later change.
  std::optional<std::string> unsaved;
  bool writing = false;  // a write of it is under way
};

std::mutex g_key_mutex;
// Never destroyed: download and worker threads may still load or write the settings while the
// process ends.
std::map<std::string, KeyEntry>& key_cache() {
  static auto* keys = new std::map<std::string, KeyEntry>;
  return *keys;
}
// Every provider id seen, in the order first seen, so the next load can read its key first.
std::vector<std::string>& key_ids() {
  static auto* ids = new std::vector<std::string>;
  return *ids;
}
void note_key_id(const std::string& id) {
  auto& ids = key_ids();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}
std::shared_ptr<secrets::SecretStore>& secret_store_slot() {
  static auto* slot = new std::shared_ptr<secrets::SecretStore>;
  return *slot;
}
// After a store call that took this long to fail, keys kept unsaved (and clear keys waiting to
// move) are not retried on the way for a while: each retry would cost the caller that long again.
constexpr auto kSlowCall = std::chrono::milliseconds(500);
std::chrono::steady_clock::time_point g_retry_unsaved_after{};

// How deep this thread is inside the settings lock: no store call may happen there.
thread_local int t_locked = 0;
struct SettingsLock {
  std::lock_guard<std::recursive_mutex> lock{settings_mutex()};
  SettingsLock() { ++t_locked; }
  ~SettingsLock() { --t_locked; }
};

std::shared_ptr<secrets::SecretStore> current_secret_store() {
  std::lock_guard lock(g_key_mutex);
  if (!secret_store_slot()) secret_store_slot() = secrets::make_libsecret_store(kApiKeyService);
  return secret_store_slot();
}

// Reads the key of one provider into the cache, at most once (or once per retry period while the
// store is unreachable). With may_ask false an unknown key counts as unreachable without a round
// trip: after one failed read the others would only wait for the same time-out.
KeyEntry::State read_key(secrets::SecretStore& store, const std::string& id, bool may_ask) {
  {
    std::lock_guard lock(g_key_mutex);
    auto& e = key_cache()[id];
    if (e.state == KeyEntry::known) return e.state;
    if (e.state == KeyEntry::unavailable && std::chrono::steady_clock::now() < e.retry_after) return e.state;
    if (!may_ask) {
      e.state = KeyEntry::unavailable;
      e.retry_after = std::chrono::steady_clock::now() + kKeyRetryAfter;
      return e.state;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = store.read(id);
  const bool slow = std::chrono::steady_clock::now() - start >= kSlowCall;
  std::lock_guard lock(g_key_mutex);
  auto& e = key_cache()[id];
  if (r.state == secrets::ReadState::unavailable) {
    if (slow) g_retry_unsaved_after = std::chrono::steady_clock::now() + kKeyRetryAfter;
    log::warn(kTarget,
              "Couldn't read the API key of provider '{}' from the system keyring ({}); keeping it as it is.",
              id, r.error);
    e.state = KeyEntry::unavailable;
    e.retry_after = std::chrono::steady_clock::now() + kKeyRetryAfter;
  } else {
    e.state = KeyEntry::known;
    e.value = r.state == secrets::ReadState::found ? r.value : "";
  }
  return e.state;
}

// Before the lock: the keys of every provider seen so far (the built-in ones from the start).
void read_keys_first() {
  if (t_locked > 0) return;  // a nested load inside an update: the outer one has read them
  std::vector<std::string> ids;
  {
    std::lock_guard lock(g_key_mutex);
    if (key_ids().empty()) {
      for (const auto& p : default_post_process_providers()) note_key_id(p.id);
    }
    ids = key_ids();
  }
  auto store = current_secret_store();
  bool reachable = true;
  for (const auto& id : ids) {
    if (read_key(*store, id, reachable) == KeyEntry::unavailable) reachable = false;
  }
}

// Under the lock: the keys as the cache knows them, without asking the store.
void fill_keys(AppSettings& s) {
  std::lock_guard lock(g_key_mutex);
  std::vector<std::string> ids;
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  for (const auto& [id, v] : s.post_process_api_keys) ids.push_back(id);
  for (const auto& id : ids) {
    note_key_id(id);
    auto it = key_cache().find(id);
    if (it == key_cache().end()) continue;
    const KeyEntry& e = it->second;
    if (e.unsaved) {
      s.post_process_api_keys[id] = *e.unsaved;
    } else if (e.state == KeyEntry::known && !e.value.empty()) {
      // A key kept in clear by an older store stays until it has moved into the credential store.
      s.post_process_api_keys[id] = e.value;
    }
  }
}

// The keys one write hands to the credential store once the lock is let go.
struct KeyWrites {
  std::set<std::string> changed;  // set by this write: a failure fails it
  std::set<std::string> retried;  // kept unsaved from before: a failure is only logged
  bool empty() const { return changed.empty() && retried.empty(); }
  void merge(const KeyWrites& o) {
    changed.insert(o.changed.begin(), o.changed.end());
    retried.insert(o.retried.begin(), o.retried.end());
    for (const auto& id : changed) retried.erase(id);
  }
};

// Under the lock: marks the keys that differ from what the credential store holds as unsaved and
// names them in `writes`. Keys still unsaved that sit in clear in the stored object stay there
// (returned in `kept_in_file`) rather than being lost; moving them is not this write's own change,
// so it waits while the store is slow, like every retry.
void plan_key_writes(const SecretMap& keys, const Json& stored_keys, StringMap& kept_in_file,
                     KeyWrites& writes) {
  std::lock_guard lock(g_key_mutex);
  const bool may_retry = std::chrono::steady_clock::now() >= g_retry_unsaved_after;
  for (const auto& [id, value] : keys) {
    const auto it = stored_keys.is_object() ? stored_keys.find(id) : stored_keys.end();
    const bool in_clear = it != stored_keys.end() && it->is_string() && it->get<std::string>() == value;
    auto& e = key_cache()[id];
    if (e.unsaved && *e.unsaved == value) {
      if (may_retry) writes.retried.insert(id);
    } else if (e.state == KeyEntry::known && e.value == value && !e.unsaved) {
      continue;
    } else if (e.state != KeyEntry::known && !e.unsaved && value.empty()) {
      continue;  // unknown what the store holds: never write an empty key over it
    } else {
      e.unsaved = value;
      if (!in_clear) {
        writes.changed.insert(id);
      } else if (may_retry) {
        writes.retried.insert(id);
      }
    }
    if (in_clear) kept_in_file[id] = value;
  }
}

// Outside the lock: writes the planned keys. A key whose write is already under way is left to that
// writer, which writes the newest value before it stops. Gives the first failure of a changed key;
// `moved` tells whether any key went into the store.
Status write_keys(const KeyWrites& writes, bool& moved) {
  auto store = current_secret_store();
  Status result;
  auto write_one = [&](const std::string& id, bool changed) {
    {
      std::lock_guard lock(g_key_mutex);
      auto& e = key_cache()[id];
      if (e.writing || !e.unsaved) return;
      e.writing = true;
    }
    for (;;) {
      std::string value;
      {
        std::lock_guard lock(g_key_mutex);
        value = *key_cache()[id].unsaved;
      }
      const auto start = std::chrono::steady_clock::now();
      Status st = value.empty() ? store->remove(id) : store->write(id, value);
      const bool slow = std::chrono::steady_clock::now() - start >= kSlowCall;
      std::lock_guard lock(g_key_mutex);
      auto& e = key_cache()[id];
      if (!st.ok()) {
        e.writing = false;
        if (slow) g_retry_unsaved_after = std::chrono::steady_clock::now() + kKeyRetryAfter;
        if (changed) {
          log::error(
              kTarget,
              "Couldn't keep the API key of provider '{}' in the system keyring ({}); it is kept for this "
              "session and saved with a later change.",
              id, st.message());
          if (result.ok())
            result = make_error("Couldn't keep the API key in the system keyring: " + st.message());
        } else {
          log::warn(
              kTarget,
              "Couldn't move the API key of provider '{}' into the system keyring ({}); it is kept until the "
              "keyring can be reached.",
              id, st.message());
        }
        return;
      }
      e.state = KeyEntry::known;
      e.value = value;
      moved = true;
      if (e.unsaved == value) {
        e.unsaved.reset();
        e.writing = false;
        return;
      }
      // A newer value came in while this one was written: write that too.
    }
  };
  for (const auto& id : writes.changed) write_one(id, true);
  for (const auto& id : writes.retried) write_one(id, false);
  return result;
}

// ---- the settings keeper ---------------------------------------------------------------------------

std::atomic<bool> g_keeper_pending{false};
std::atomic<int64_t> g_keeper_delay_ms{2000};

void start_keeper() {
  if (g_keeper_pending.exchange(true, std::memory_order_acq_rel)) return;
  if (!try_detach_thread("the settings' good copy", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_keeper_delay_ms.load()));
        g_keeper_pending.store(false, std::memory_order_release);
        auto dir = app_data_dir();
        if (!dir.ok()) return;
        (void)settings::keep_good_copy(*dir, kStoreFileName);
      })) {
    // Without a keeper only the kept copy goes stale; the settings themselves are saved.
    g_keeper_pending.store(false);
  }
}

// The store by the file's full path: the store itself knows no application folders.
Result<std::shared_ptr<shell::store::Store>> open_store() {
  fs::path path = settings_store_path();
  if (path.is_relative()) {
    auto dir = app_data_dir();
    if (!dir.ok()) return dir.error();
    path = *dir / path;
  }
  return shell::store::get_store(path);
}

// ---- writing -----------------------------------------------------------------------------------------

Status write_locked(const AppSettings& s, KeyWrites& writes) {
  auto store = open_store();
  if (!store.ok()) {
    log::error(kTarget, "Failed to initialize store: {}; the change was not saved.", store.message());
    return make_error("Failed to initialize store: " + store.message());
  }
  Json stored_keys;
  if (auto old = (*store)->get(kSettingsKey); old && old->is_object()) {
    if (auto it = old->find("post_process_api_keys"); it != old->end()) stored_keys = *it;
  }
  StringMap kept_in_file;
  KeyWrites planned;
  std::map<std::string, std::optional<std::string>> unsaved_before;
  {
    std::lock_guard lock(g_key_mutex);
    for (const auto& [id, key] : s.post_process_api_keys) {
      auto it = key_cache().find(id);
      unsaved_before[id] = it == key_cache().end() ? std::nullopt : it->second.unsaved;
    }
  }
  plan_key_writes(s.post_process_api_keys, stored_keys, kept_in_file, planned);

  Json value = settings_to_value(s);
  for (const auto& [id, key] : kept_in_file) value["post_process_api_keys"][id] = key;
  // A change the file did not take is not kept in memory either, keys included: the session would
  // otherwise go on as if it were saved and lose it at the next start.
  if (auto st = (*store)->set_and_save(kSettingsKey, std::move(value)); !st.ok()) {
    std::lock_guard lock(g_key_mutex);
    for (const auto& [id, before] : unsaved_before)
      if (auto it = key_cache().find(id); it != key_cache().end()) it->second.unsaved = before;
    return make_error("Couldn't save the settings, so the change was not kept: " + st.message());
  }
  writes.merge(planned);
  start_keeper();
  return {};
}

void write_back(const AppSettings& s, KeyWrites& writes) {
  if (auto st = write_locked(s, writes); !st.ok())
    log::warn(kTarget, "Couldn't write back the repaired settings: {}", st.message());
}

bool stored_has_clear_keys(const Json& stored) {
  if (!stored.is_object()) return false;
  auto it = stored.find("post_process_api_keys");
  if (it == stored.end() || !it->is_object()) return false;
  for (const auto& v : *it)
    if (v.is_string() && !v.get<std::string>().empty()) return true;
  return false;
}

bool is_positive_index(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= uint64_t(INT64_MAX);
  if (v.is_number_integer()) return v.get<int64_t>() >= 1;
  return false;  // fractions, strings and null leave the accelerator alone
}

AppSettings load_locked(KeyWrites& writes) {
  auto store = open_store();
  if (!store.ok()) {
    log::error(kTarget, "Couldn't open the settings store ({}); using the built-in settings.",
               store.message());
    AppSettings s = get_default_settings();
    fill_keys(s);
    return s;
  }
  auto stored = (*store)->get(kSettingsKey);
  if (!stored) {
    AppSettings s = get_default_settings();
    fill_keys(s);
    write_back(s, writes);
    if (ensure_post_process_defaults(s)) write_back(s, writes);
    return s;
  }

  bool salvaged = false;
  AppSettings s;
  if (auto r = read_app_settings(*stored); r.ok()) {
    s = std::move(*r);
  } else {
    log::warn(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", r.message());
    s = salvage_settings(*stored);
    salvaged = true;
  }
  fill_keys(s);
  bool changed = apply_settings_migrations(s, *stored);
  if (salvaged) changed = true;
  // A value edited into the file outside the range the setting commands allow is held to it.
  for (std::string_view field : hold_to_bounds(s)) {
    log::warn(kTarget,
              "The stored setting '{}' was outside its range; it is held to the nearest allowed value.",
              field);
    changed = true;
  }
  // Keys an older store kept in clear move into the credential store now, not at some later write.
  const bool clear_keys = stored_has_clear_keys(*stored);
  if (clear_keys) changed = true;

  for (const auto& [id, binding] : get_default_settings().bindings) {
    if (s.bindings.count(id)) continue;
    log::debug(kTarget, "Adding missing binding: {}", id);
    s.bindings.emplace(id, binding);
    changed = true;
  }
  if (remove_post_process_binding(s.bindings)) changed = true;

  if (changed) write_back(s, writes);
  if (ensure_post_process_defaults(s)) write_back(s, writes);
  if (clear_keys) {
    // Refresh the kept copy at once so it does not hold the keys in clear until the next keeper run.
    if (auto dir = app_data_dir(); dir.ok()) (void)settings::keep_good_copy(*dir, kStoreFileName);
  }
  return s;
}

}  // namespace

std::recursive_mutex& settings_mutex() {
  static std::recursive_mutex m;
  return m;
}

fs::path settings_store_path() {
  const auto& portable = portable_data_dir();
  if (portable) return *portable / kStoreFileName;
  return kStoreFileName;
}

namespace {

// Outside the lock: writes the keys; once one is in the store, loads again under the lock, which
// writes the file afresh when a key had waited there in clear (the loader drops keys the store now
// holds).
Status finish_key_writes(const KeyWrites& writes) {
  if (writes.empty() || t_locked > 0) return {};
  bool moved = false;
  Status st = write_keys(writes, moved);
  if (moved) {
    KeyWrites more;
    {
      SettingsLock lock;
      (void)load_locked(more);
    }
    // Anything the rewrite planned again was written or failed just now; it waits for a later change.
  }
  return st;
}

}  // namespace

AppSettings load_settings() {
  read_keys_first();
  KeyWrites writes;
  AppSettings s;
  {
    SettingsLock lock;
    s = load_locked(writes);
  }
  (void)finish_key_writes(writes);
  return s;
}

Status write_settings(const AppSettings& settings) {
  read_keys_first();
  KeyWrites writes;
  Status st;
  {
    SettingsLock lock;
    st = write_locked(settings, writes);
  }
  Status keys = finish_key_writes(writes);
  return st.ok() ? keys : st;
}

Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& fn) {
  read_keys_first();
  KeyWrites writes;
  AppSettings s;
  Status st;
  {
    SettingsLock lock;
    s = load_locked(writes);
    st = fn(s);
    if (st.ok()) st = write_locked(s, writes);
  }
  Status keys = finish_key_writes(writes);
  if (!st.ok()) return st.error();
  if (!keys.ok()) return keys.error();
  return s;
}

void set_secret_store(std::shared_ptr<secrets::SecretStore> store) {
  std::lock_guard lock(g_key_mutex);
  secret_store_slot() = std::move(store);
  key_cache().clear();
  key_ids().clear();
  g_retry_unsaved_after = {};
}

std::shared_ptr<secrets::SecretStore> secret_store() {
  return current_secret_store();
}

void reset_key_cache() {
  std::lock_guard lock(g_key_mutex);
  // Keys the store has not taken yet are the user's only copy: they stay.
  for (auto it = key_cache().begin(); it != key_cache().end();) {
    if (it->second.unsaved) {
      it->second.state = KeyEntry::unknown;
      it->second.value.clear();
      ++it;
    } else {
      it = key_cache().erase(it);
    }
  }
  g_retry_unsaved_after = {};
}

void set_keeper_delay(std::chrono::milliseconds delay) {
  g_keeper_delay_ms.store(delay.count());
}

AppSettings salvage_settings(const Json& stored) {
  if (!stored.is_object()) {
    log::warn(kTarget, "Stored settings are not a JSON object; falling back to defaults");
    return get_default_settings();
  }
  Json merged = settings_to_value(get_default_settings());
  // Json objects iterate in ascending byte order of their keys.
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const std::string& key = it.key();
    std::optional<Json> previous;
    if (auto m = merged.find(key); m != merged.end()) previous = *m;
    merged[key] = it.value();
    if (read_app_settings(merged).ok()) continue;
    log::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", key);
    if (previous) {
      merged[key] = std::move(*previous);
    } else {
      merged.erase(key);
    }
  }
  auto r = read_app_settings(merged);
  if (!r.ok()) {
    log::warn(kTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults", r.message());
    return get_default_settings();
  }
  return std::move(*r);
}

bool apply_settings_migrations(AppSettings& s, const Json& stored) {
  static const Json kNull;
  const bool object = stored.is_object();
  auto has = [&](const char* key) { return object && stored.contains(key); };
  auto get = [&](const char* key) -> const Json& { return has(key) ? stored.at(key) : kNull; };
  bool changed = false;

  if (!has("onboarding_completed")) {
    s.onboarding_completed = !s.selected_model.empty();
    changed = true;
  }
  if (!has("whats_new_last_seen_version")) {
    // An upgrading user has not seen this release's notes yet.
    s.whats_new_last_seen_version.clear();
    changed = true;
  }
  if (!has("shortcut_activation") && get("push_to_talk").is_boolean()) {
    s.shortcut_activation =
        get("push_to_talk").get<bool>() ? ShortcutActivation::push_to_talk : ShortcutActivation::toggle;
    changed = true;
  }
  const Json& version = get("settings_schema_version");
  const bool non_negative =
      version.is_number_integer() && (version.is_number_unsigned() || version.get<int64_t>() >= 0);
  const bool v2 = non_negative && version.get<uint64_t>() >= 2;
  const bool v1 = non_negative && version.get<uint64_t>() == 1;
  if (!v2) {
    if (!v1 && is_positive_index(get("transcribe_gpu_device"))) {
      // The old store named the device by its position in a per-process list: meaningless now.
      s.transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
    }
    s.transcribe_gpu_device.reset();
    s.settings_schema_version = kCurrentSchemaVersion;
    changed = true;
  }
  if (s.transcribe_accelerator == TranscribeAcceleratorSetting::gpu && !s.transcribe_gpu_device) {
    s.transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
    changed = true;
  }
  if (!has("overlay_style")) {
    const Json& pos = get("overlay_position");
    s.overlay_style =
        pos.is_string() && pos.get<std::string>() == "none" ? OverlayStyle::none : OverlayStyle::live;
    changed = true;
  }
  return changed;
}

bool ensure_post_process_defaults(AppSettings& s) {
  bool changed = false;
  for (const auto& def : default_post_process_providers()) {
    auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                           [&](const PostProcessProvider& p) { return p.id == def.id; });
    if (it == s.post_process_providers.end()) {
      s.post_process_providers.push_back(def);
      changed = true;
    } else if (it->supports_structured_output != def.supports_structured_output) {
      log::debug(kTarget, "Updating supports_structured_output for provider '{}' from {} to {}", def.id,
                 it->supports_structured_output, def.supports_structured_output);
      it->supports_structured_output = def.supports_structured_output;
      changed = true;
    }
    s.post_process_api_keys.try_emplace(def.id, "");
    const std::string model = default_post_process_model(def.id);
    auto m = s.post_process_models.find(def.id);
    if (m == s.post_process_models.end()) {
      s.post_process_models.emplace(def.id, model);
      changed = true;
    } else if (m->second.empty() && !model.empty()) {
      m->second = model;
      changed = true;
    }
  }
  return changed;
}

}  // namespace pravik::settings
