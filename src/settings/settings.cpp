// The settings loader and writer. The record is stored whole under the key "settings" of the store
// file; provider keys go to the credential store, read once per process and written only when they
// change, so a keyring that could not be read is never overwritten with empty keys.
#include "settings/settings.h"

#include <atomic>
#include <map>
#include <thread>

#include "base/app_dirs.h"
#include "base/log.h"
#include "brindlewave/rescue/settings_rescue.h"
#include "settings/bounds.h"
#include "settings/defaults.h"
#include "shell/services/store/store.h"

namespace pravik::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vakro_app_lib::settings";
// After a failed keyring read, wait this long before asking again, so loads stay quick.
constexpr auto kKeyRetryAfter = std::chrono::seconds(30);

// ---- provider keys -------------------------------------------------------------------------------

struct KeyEntry {
  enum State { unknown, known, unavailable } state = unknown;
  std::string value;  // when known: the key in the credential store ("" for none)
  std::chrono::steady_clock::time_point retry_after{};
};

std::mutex g_key_mutex;
// Never destroyed: download and worker threads may still load or write the settings while the
// process ends.
std::map<std::string, KeyEntry>& key_cache() {
  static auto* keys = new std::map<std::string, KeyEntry>;
  return *keys;
}
std::shared_ptr<secrets::SecretStore>& secret_store_slot() {
  static auto* slot = new std::shared_ptr<secrets::SecretStore>;
  return *slot;
}

std::shared_ptr<secrets::SecretStore> current_secret_store() {
  std::lock_guard lock(g_key_mutex);
  if (!secret_store_slot()) secret_store_slot() = secrets::make_libsecret_store(kApiKeyService);
  return secret_store_slot();
}

// The key of one provider as the credential store holds it, read at most once (or once per retry
// period while the store is unreachable). With may_ask false an unknown key counts as unreachable
// without a round trip: after one failed read the others would only wait for the same time-out.
KeyEntry key_entry(secrets::SecretStore& store, const std::string& id, bool may_ask) {
  {
    std::lock_guard lock(g_key_mutex);
    auto& e = key_cache()[id];
    if (e.state == KeyEntry::known) return e;
    if (e.state == KeyEntry::unavailable && std::chrono::steady_clock::now() < e.retry_after) return e;
    if (!may_ask) {
      e.state = KeyEntry::unavailable;
      e.retry_after = std::chrono::steady_clock::now() + kKeyRetryAfter;
      return e;
    }
  }
  auto r = store.read(id);
  std::lock_guard lock(g_key_mutex);
  auto& e = key_cache()[id];
  if (r.state == secrets::ReadState::unavailable) {
    log::warn(kTarget,
              "Couldn't read the API key of provider '{}' from the system keyring ({}); keeping it as it is.",
              id, r.error);
    e.state = KeyEntry::unavailable;
    e.retry_after = std::chrono::steady_clock::now() + kKeyRetryAfter;
  } else {
    e.state = KeyEntry::known;
    e.value = r.state == secrets::ReadState::found ? r.value : "";
  }
  return e;
}

void fill_keys(AppSettings& s) {
  auto store = current_secret_store();
  std::vector<std::string> ids;
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  for (const auto& [id, v] : s.post_process_api_keys) ids.push_back(id);
  bool reachable = true;
  for (const auto& id : ids) {
    auto e = key_entry(*store, id, reachable);
    if (e.state == KeyEntry::unavailable) reachable = false;
    // A key kept in clear by an older store stays until it has moved into the credential store.
    if (e.state == KeyEntry::known && !e.value.empty()) s.post_process_api_keys[id] = e.value;
  }
}

// Writes the keys that differ from what the credential store holds. Keys that could not be written
// but already sit in clear in the stored object stay there (returned in `kept_in_file`) rather than
// being lost; any other failure fails the whole write.
Status sync_keys(const SecretMap& keys, const Json& stored_keys, StringMap& kept_in_file) {
  auto store = current_secret_store();
  for (const auto& [id, value] : keys) {
    KeyEntry e;
    {
      std::lock_guard lock(g_key_mutex);
      e = key_cache()[id];
    }
    if (e.state == KeyEntry::known && e.value == value) continue;
    // Unknown what the store holds: never write an empty key over it.
    if (e.state != KeyEntry::known && value.empty()) continue;
    Status st = value.empty() ? store->remove(id) : store->write(id, value);
    if (st.ok()) {
      std::lock_guard lock(g_key_mutex);
      key_cache()[id] = KeyEntry{KeyEntry::known, value, {}};
      continue;
    }
    const auto it = stored_keys.is_object() ? stored_keys.find(id) : stored_keys.end();
    if (it != stored_keys.end() && it->is_string() && it->get<std::string>() == value) {
      log::warn(kTarget,
                "Couldn't move the API key of provider '{}' into the system keyring ({}); it stays in the "
                "settings file until the keyring can be reached.",
                id, st.message());
      kept_in_file[id] = value;
      continue;
    }
    log::error(kTarget, "Couldn't keep the API key of provider '{}' in the system keyring: {}", id,
               st.message());
    return make_error("Couldn't keep the API key in the system keyring: " + st.message());
  }
  return {};
}

// ---- the settings keeper ---------------------------------------------------------------------------

std::atomic<bool> g_keeper_pending{false};
std::atomic<int64_t> g_keeper_delay_ms{2000};

void start_keeper() {
  if (g_keeper_pending.exchange(true, std::memory_order_acq_rel)) return;
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(g_keeper_delay_ms.load()));
      g_keeper_pending.store(false, std::memory_order_release);
      auto dir = app_data_dir();
      if (!dir.ok()) return;
      (void)rescue::keep_good_copy(*dir, kStoreFileName);
    }).detach();
  } catch (const std::system_error& e) {
    // Without a keeper only the kept copy goes stale; the settings themselves are saved.
    g_keeper_pending.store(false);
    log::error(kTarget, "Couldn't start the thread that keeps a copy of the settings: {}", e.what());
  }
}

// ---- writing -----------------------------------------------------------------------------------------

Status write_locked(const AppSettings& s) {
  auto store = shell::store::get_store(settings_store_path());
  if (!store.ok()) {
    log::error(kTarget, "Failed to initialize store: {}; the change was not saved.", store.message());
    return make_error("Failed to initialize store: " + store.message());
  }
  Json stored_keys;
  if (auto old = (*store)->get(kSettingsKey); old && old->is_object()) {
    if (auto it = old->find("post_process_api_keys"); it != old->end()) stored_keys = *it;
  }
  StringMap kept_in_file;
  if (auto st = sync_keys(s.post_process_api_keys, stored_keys, kept_in_file); !st.ok()) return st;

  Json value = settings_to_value(s);
  for (const auto& [id, key] : kept_in_file) value["post_process_api_keys"][id] = key;
  (*store)->set(kSettingsKey, std::move(value));
  if (auto st = (*store)->save(); !st.ok()) {
    // The store service has logged the details; the value stays in memory and is saved again later.
    return make_error("Couldn't save the settings: " + st.message());
  }
  start_keeper();
  return {};
}

void write_back(const AppSettings& s) {
  if (auto st = write_locked(s); !st.ok())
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

AppSettings load_locked() {
  auto store = shell::store::get_store(settings_store_path());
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
    write_back(s);
    if (ensure_post_process_defaults(s)) write_back(s);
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

  if (changed) write_back(s);
  if (ensure_post_process_defaults(s)) write_back(s);
  if (clear_keys) {
    // Refresh the kept copy at once so it does not hold the keys in clear until the next keeper run.
    if (auto dir = app_data_dir(); dir.ok()) (void)rescue::keep_good_copy(*dir, kStoreFileName);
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

AppSettings load_settings() {
  std::lock_guard lock(settings_mutex());
  return load_locked();
}

Status write_settings(const AppSettings& settings) {
  std::lock_guard lock(settings_mutex());
  return write_locked(settings);
}

Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& fn) {
  std::lock_guard lock(settings_mutex());
  AppSettings s = load_locked();
  if (auto st = fn(s); !st.ok()) return st.error();
  if (auto st = write_locked(s); !st.ok()) return st.error();
  return s;
}

void set_secret_store(std::shared_ptr<secrets::SecretStore> store) {
  std::lock_guard lock(g_key_mutex);
  secret_store_slot() = std::move(store);
  key_cache().clear();
}

std::shared_ptr<secrets::SecretStore> secret_store() {
  return current_secret_store();
}

void reset_key_cache() {
  std::lock_guard lock(g_key_mutex);
  key_cache().clear();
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
