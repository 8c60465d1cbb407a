// Loading and writing the settings record. Every feature reads the settings through load_settings(),
// which merges the stored object over the defaults, salvages damaged fields, migrates old stores once
// and writes back only what it repaired. Every change goes through update_settings() (or
// write_settings()), under one lock that also covers the loader's own write-back, so two changes
// made at the same moment both survive. Provider API keys live in the credential store, never in
// the settings file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "app/settings/app_settings.h"
#include "app/settings/json_form.h"
#include "base/result.h"
#include "platform/secrets/secrets.h"

namespace pravik::settings {

// The store file in the data folder and the key the record sits under in it: every installation's
// settings are read back by these exact names.
inline constexpr const char* kStoreFileName = "settings_store.json";
inline constexpr const char* kSettingsKey = "settings";
// The credential-store service under which provider keys are kept, one item per provider id.
inline constexpr const char* kApiKeyService = "com.pravik.desktop.post-process";

// The current settings, read afresh. Never fails: an unreadable store gives the defaults.
AppSettings load_settings();

// Stores the whole record: keys that changed go to the credential store, the rest to the store file,
// written at once. Fails (with a sentence for the user) when a key or the file cannot be written;
// the process goes on either way. A key the credential store did not take is kept in memory (loads
// give it) and written again with a later change; it never reaches the file.
Status write_settings(const AppSettings& settings);

// Loads, lets fn change the record, and writes the file, all under the settings lock; the keys it
// changed go to the credential store after the lock is let go, as in write_settings. When fn fails
// nothing is written and its error is returned. Gives the record as written.
Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& fn);

// The lock that spans every load-change-write. Recursive, so a hook running inside an update may
// load the settings again.
std::recursive_mutex& settings_mutex();

// The store file: the bare name (which lives in the data folder), or inside the portable data folder.
std::filesystem::path settings_store_path();

// The credential store for provider keys; the Secret Service by default.
void set_secret_store(std::shared_ptr<secrets::SecretStore> store);
std::shared_ptr<secrets::SecretStore> secret_store();
// Forgets every key read so far (they are read again on the next load). For tests and for the
// shell when the keyring is unlocked later.
void reset_key_cache();

// How long the settings keeper waits after the first write of a burst before it refreshes the kept
// copy ("settings_store.json.last-good"); 2 seconds unless a test changes it.
void set_keeper_delay(std::chrono::milliseconds delay);

// Steps of the loader, exposed for tests.
AppSettings salvage_settings(const Json& stored);
bool apply_settings_migrations(AppSettings& settings, const Json& stored);
bool ensure_post_process_defaults(AppSettings& settings);

}  // namespace pravik::settings
