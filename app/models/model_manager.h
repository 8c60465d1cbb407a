// The model registry and its downloads: the managed state object that knows every speech model
// (built-in table, embedded catalogue, files found in the models folder and in the shared Hugging
// Face cache), turns ids into paths, downloads, cancels and deletes models, and repairs the
// user's model choice. Created once at start-up; shared by reference afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/models/cancel_token.h"
#include "app/models/catalog.h"
#include "app/models/download_types.h"
#include "app/models/model_info.h"
#include "base/result.h"

namespace pravik::models {

// The settings fields the model code reads and writes. Whoever builds the manager adapts the
// application's settings record to this; `write` stores these fields into the current record.
struct ModelSettings {
  std::string selected_model;
  bool onboarding_completed = false;
  bool unload_immediately = false;  // model_unload_timeout is "immediately"
};
struct SettingsAccess {
  std::function<ModelSettings()> load;
  std::function<void(const ModelSettings&)> write;
};

struct ModelManagerOptions {
  // The models folder; default "models" in the application data folder.
  std::optional<std::filesystem::path> models_dir;
  // The application's resource folder (holding "models/ggml-small.bin", "models/gigaam_vocab.txt"
  // and shipped GGUF models); none skips the resource steps.
  std::optional<std::filesystem::path> resource_dir;
  // The catalogue; default the embedded one.
  std::shared_ptr<const models::CatalogView> catalog;
  SettingsAccess settings;
  EventSink events;
  // Base URL of the model download host for the built-in table; default PRAVIK_MODEL_HOST or the
  // maker's host.
  std::optional<std::string> model_host;
  // Hub endpoint; default HF_ENDPOINT or the public hub (read at every download).
  std::optional<std::string> hub_endpoint;
  DownloadTimeouts timeouts;
  std::array<std::size_t, 4> hub_streams = kHfStreamsPerAttempt;
};

inline constexpr const char* kDefaultModelHost = "https://models.pravik.app";

using Registry = std::unordered_map<std::string, ModelInfo>;

enum class DownloadEnd { completed, cancelled, failed };

// A model file's name plus these, in the models folder, while it downloads or its archive unpacks:
// an interrupted download resumes from the ".partial" file and the scan reports its size, and a
// leftover ".extracting" folder is cleared away, so the names outlive a process.
inline constexpr const char* kPartialSuffix = ".partial";
inline constexpr const char* kExtractingSuffix = ".extracting";

class ModelManager : public std::enable_shared_from_this<ModelManager> {
 public:
  static Result<std::shared_ptr<ModelManager>> create(ModelManagerOptions options);
  ~ModelManager();

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const models::CatalogView& catalog() const { return *catalog_; }
  ModelSettings load_settings() const;
  void write_settings(const ModelSettings& s) const;
  void emit(const commands::PageEvent& event, std::string_view window = {}) const;
  template <class E>
  void emit(const std::type_identity_t<typename E::Payload>& payload = {},
            std::string_view window = {}) const {
    emit(commands::page_event<E>(payload), window);
  }
  // Tells the pages how a download of `id` ended: "model-download-complete" or
  // "model-download-cancelled" with the id, "model-download-failed" with the id and `error`.
  void announce_download_end(const std::string& id, DownloadEnd end, const std::string& error = {}) const;

  // Lookups and paths.
  std::optional<ModelInfo> get_model_info(const std::string& id) const;
  std::vector<ModelInfo> get_available_models() const;
  std::optional<std::filesystem::path> hf_cache_file_path(const std::string& repo_id,
                                                          const std::string& filename,
                                                          const std::string& revision) const;
  Result<std::filesystem::path> resolve_model_for_load(const std::string& id);
  void mark_model_unavailable(const std::string& id);
  bool is_non_default_catalog_quant(const std::string& repo_id, const std::string& filename) const;
  void update_model_capabilities(const std::string& id, bool streaming, bool translation,
                                 bool language_detection, const std::vector<std::string>& languages);

  // Choice repair.
  void auto_select_model();

  // Downloads. download_model blocks until the download has ended (a cancelled download is a
  // success); a second download of a model that is downloading is refused.
  Status download_model(const std::string& id);
  void cancel_download(const std::string& id);
  Status delete_model(const std::string& id);
  void update_download_status();
  // A download of the id is registered and not cancelled.
  bool is_download_running(const std::string& id) const;
  // A download of the id is registered, cancelled or not (it has not ended yet).
  bool holds_download(const std::string& id) const;

  // Looks at the disk again; rescans exclude each other.
  void rescan();

  // Registry access for the scans' callers and tests.
  Registry registry_copy() const;

 private:
  friend class DownloadGuard;
  explicit ModelManager(ModelManagerOptions options);

  Status download_hf_model(const std::string& repo_id, const std::string& revision, const ModelInfo& model);
  // With `check_contents`, the unpacked folder must hold a model before it is put in place.
  Status extract_archive_for(const ModelInfo& model, const std::filesystem::path& partial,
                             const std::filesystem::path& final_path, bool check_contents);
  // Registers a running download: false when one is already running for the id.
  CancelTokenPtr register_download(const std::string& id);
  bool file_is_present(const ModelInfo& m) const;

  ModelManagerOptions options_;
  std::filesystem::path models_dir_;
  std::shared_ptr<const models::CatalogView> catalog_;
  std::set<std::string> shipped_;  // file names of the models copied from the resource folder

  mutable std::mutex models_mutex_;
  Registry available_models_;
  mutable std::mutex tokens_mutex_;
  std::unordered_map<std::string, CancelTokenPtr> cancel_tokens_;
  mutable std::mutex extracting_mutex_;
  std::set<std::string> extracting_models_;
  std::atomic<bool> rescan_in_progress_{false};
};

// Clears a download's registration when the download ends without success.
class DownloadGuard {
 public:
  DownloadGuard(ModelManager& m, std::string id) : m_(m), id_(std::move(id)) {}
  ~DownloadGuard();
  void disarm() { armed_ = false; }
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;

 private:
  ModelManager& m_;
  std::string id_;
  bool armed_ = true;
};

// Free functions of the registry (used by the constructor, the rescan and tests).
std::vector<std::string> normalize_languages(const std::vector<std::string>& codes);
ModelInfo catalog_model_info(const models::CatalogEntry& entry, const models::QuantFile* quant,
                             const DownloadStatus& status);
// shipped: file names copied from the resource folder; those are listed as the system's own
// models, not as custom ones.
Status scan_models_dir(const std::filesystem::path& models_dir, Registry& registry,
                       const models::CatalogView& cat, const std::set<std::string>& shipped = {});
void scan_hf_cache(Registry& registry, const models::CatalogView& cat);
// The snapshot path of a file in the cache, resolving refs/<revision> strictly (a commit hash).
std::optional<std::filesystem::path> hf_cache_lookup(const std::string& repo_id, const std::string& filename,
                                                     const std::string& revision);
// "my_model-q8" -> "My Model Q8".
std::string id_to_words(const std::string& id);
// The built-in model table with URLs on `host`.
std::vector<ModelInfo> builtin_models(const std::string& host);
// The refusal of a second download of a model while one runs, and the test that tells it apart (its
// callers leave the running download to report its own end).
Error already_downloading_error(const std::string& id);
bool is_already_downloading_error(const Error& e);

}  // namespace pravik::models
