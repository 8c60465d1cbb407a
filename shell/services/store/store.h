// The shell's key-value store service: a JSON object of named values per file. The first use of a
// path reads the file; every later use of the same path gets the same in-memory store. A change is
// saved 100 ms after the latest change to that store, as pretty-printed JSON (two-space indentation),
// written atomically. Save failures are logged, kept on the store, passed to a listener and retried
// a few seconds later; callers that must know whether their change reached the disk call save().
// This header is the shell's public store interface: the settings keep their file through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::shell::store {

using Json = nlohmann::json;

inline constexpr std::chrono::milliseconds kAutoSaveDelay{100};

class Store {
 public:
  explicit Store(std::filesystem::path path, Json contents);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the value, or nothing when the key is absent.
  std::optional<Json> get(std::string_view key) const;
  // Replaces the value in memory at once and schedules the delayed save.
  void set(const std::string& key, Json value);
  // Removes a key (a change like any other).
  void remove(std::string_view key);
  // Writes the whole store now, cancelling a pending delayed save. Saves of one store never overlap,
  // and a save never writes an older state over a newer one.
  Status save();
  // Replaces the value and writes the whole store now. When the write fails the value is put back as
  // it was, so that what the store answers is what its file holds, and the error is returned.
  Status set_and_save(const std::string& key, Json value);
  // True while a change has not reached the disk.
  bool dirty() const;
  // The outcome of the latest save attempt (success before any).
  Status last_save_status() const;

 private:
  friend class Service;
  // Writes the current contents; the caller holds save_mutex_. A failure is retried later when asked.
  Status write_now(bool retry);
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Json data_;
  uint64_t version_ = 0;        // bumped by every change
  uint64_t saved_version_ = 0;  // the version the file holds
  Status last_status_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::mutex save_mutex_;
};

// Where a relative name is placed: the application's data folder, which start-up tells the store (it
// knows no application folders). Asked at each resolution, so a change of the folder is followed.
void set_data_folder(std::function<Result<std::filesystem::path>()> resolve);

// The store for a path. A relative path is placed in the data folder. Fails when no data folder is
// known or it cannot be resolved, or the file exists but cannot be read or does not hold a JSON object.
Result<std::shared_ptr<Store>> get_store(const std::filesystem::path& path_or_name);

// Resolves a path as get_store would, without opening anything.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& path_or_name);

// Saves every store with unsaved changes now; called by the shell on quit, on exit and on SIGTERM.
// Gives the first error, if any save failed (each failure is logged too).
Status flush_all();

// Called (on the saver thread or the caller's) with the file and the error text of every failed save.
void set_save_error_listener(std::function<void(const std::filesystem::path&, const std::string&)> listener);

// Flushes, then forgets every open store, so that the next get_store reads its file again. For tests.
void reset_for_tests();

}  // namespace pravik::shell::store
