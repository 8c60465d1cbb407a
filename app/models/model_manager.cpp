// The model registry: construction, lookups and paths, the discovery scans, auto-selection,
// cancel, delete and the download-status refresh. The registry lock is held only for map reads
// and writes, never across file-system work, logging or events.
#include "app/models/model_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/commands/event_records.h"
#include "app/config/app_dirs.h"
#include "app/models/gguf_meta.h"
#include "app/models/hub_client.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "base/text_file.h"

namespace fs = std::filesystem;

namespace pravik::models {
namespace {

constexpr std::string_view kTarget = log::app_target<"managers::model">;
constexpr const char* kAlreadyDownloading = "is already downloading";

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether the file opens with a GGUF file's magic: a file of zeros (or of anything else) named like
// one is no model to offer.
bool begins_as_gguf(const fs::path& p) {
  auto file = open_placed_file(p, UINT64_MAX, Links::follow);
  if (!file || file->size() < 4) return false;
  auto head = file->read_at(0, 4);
  return head && *head == "GGUF";
}

// Byte-for-byte equality; an unreadable file counts as different.
bool same_file_contents(const fs::path& a, const fs::path& b) {
  // A FIFO or device in the models folder counts as different instead of holding the caller.
  return same_placed_contents(a, b);
}

fs::path with_suffix(const fs::path& dir, const std::string& filename, const char* suffix) {
  return dir / fs::path(filename + suffix);
}

// True when `p` (resolved) lies inside `dir` (resolved).
bool lies_inside(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  fs::path cp = fs::weakly_canonical(p, ec);
  if (ec) return false;
  fs::path cd = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto rel = cp.lexically_relative(cd);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The on-disk name of a model in the models folder must stay inside it.
bool safe_model_filename(const std::string& filename) {
  return hub::valid_repo_file(filename);
}

// The catalog's model for a file found on disk: the first entry (of `repo_id` when one is given)
// that lists a quant of that file name, as downloaded.
std::optional<ModelInfo> catalogued_quant(const models::CatalogView& cat, const std::string& name,
                                          const std::string* repo_id) {
  for (const auto& ce : cat.entries) {
    if (repo_id && ce.repo_id != *repo_id) continue;
    for (const auto& f : ce.files)
      if (f.filename == name) return catalog_model_info(ce, &f, DownloadStatus{0, true, false});
  }
  return std::nullopt;
}

}  // namespace

Error already_downloading_error(const std::string& id) {
  return make_error("Model " + id + " " + kAlreadyDownloading);
}

bool is_already_downloading_error(const Error& e) {
  return e.message.find(kAlreadyDownloading) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Free helpers

std::vector<std::string> normalize_languages(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (auto c : codes) {
    if (c == "zh-Hans" || c == "zh-Hant") c = "zh";
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::string id_to_words(const std::string& id) {
  std::string s = id;
  for (auto& c : s)
    if (c == '-' || c == '_') c = ' ';
  std::string out;
  std::istringstream in(s);
  std::string piece;
  while (in >> piece) {
    if (!out.empty()) out += ' ';
    out += models::capitalize_word(piece).value_or("");
  }
  return out;
}

ModelInfo catalog_model_info(const models::CatalogEntry& e, const models::QuantFile* quant,
                             const DownloadStatus& status) {
  const models::QuantFile* def = models::default_file(e.files, e.default_quant);
  const bool is_default = !quant || (def && quant->filename == def->filename);
  ModelInfo m;
  m.id = quant ? models::registry_id(e.repo_id, quant->filename) : e.id;
  m.name = is_default ? e.name : fmt::format("{} ({})", e.name, quant->quant);
  m.description = e.description;
  m.filename = quant ? quant->filename : std::string();
  m.source = HuggingFaceSource{e.repo_id, e.revision};
  m.supported_languages = normalize_languages(e.languages);
  m.supports_language_selection = m.supported_languages.size() > 1;
  m.size_mb = quant ? quant->size_bytes >> 20 : 0;
  m.partial_size = status.partial_size;
  m.is_downloaded = status.is_downloaded;
  m.is_downloading = status.is_downloading;
  m.accuracy_score = e.accuracy_score;
  m.speed_score = e.speed_score;
  m.supports_translation = e.translate;
  m.supports_streaming = e.streaming;
  m.supports_language_detection = e.lang_detect;
  m.is_recommended = e.recommended && is_default;
  m.engine_type = EngineType::TranscribeVorl;
  return m;
}

std::optional<fs::path> hf_cache_lookup(const std::string& repo_id, const std::string& filename,
                                        const std::string& revision) {
  auto root = hub::cache_root();
  if (!root) return std::nullopt;
  if (!hub::valid_repo_id(repo_id) || !hub::valid_repo_file(filename) || !hub::valid_revision(revision))
    return std::nullopt;
  const fs::path repo = hub::repo_folder(*root, repo_id);
  std::string commit;
  if (auto text = read_text_file(repo / "refs" / fs::path(revision))) {
    // A refs file must hold a commit hash; anything else would steer the lookup elsewhere.
    commit = trim_ascii_space(*text);
    if (!hub::valid_commit(commit)) return std::nullopt;
  } else if (hub::valid_commit(revision)) {
    commit = revision;  // a download pinned to a commit writes no ref
  } else {
    return std::nullopt;
  }
  fs::path p = repo / "snapshots" / commit / fs::path(filename);
  if (!present(p)) return std::nullopt;
  return p;
}

Status scan_models_dir(const fs::path& models_dir, Registry& registry, const models::CatalogView& cat,
                       const std::set<std::string>& shipped) {
  std::error_code ec;
  (void)fs::status(models_dir, ec);
  if (ec) return {};
  std::set<std::string> known;
  for (const auto& [id, m] : registry)
    if (m.engine_type == EngineType::TranscribeVorl && !m.is_directory) known.insert(m.filename);
  fs::directory_iterator it(models_dir, ec);
  if (ec) return make_error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log::warn(kTarget, "Failed to read directory entry: {}", ec.message());
      break;
    }
    const auto& entry = *it;
    std::error_code e2;
    if (!fs::is_regular_file(entry.path(), e2)) continue;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || name.size() < 4) continue;
    std::string stem;
    if (ends_with(name, ".bin"))
      stem = name.substr(0, name.size() - 4);
    else if (ends_with(name, ".gguf"))
      stem = name.substr(0, name.size() - 5);
    else
      continue;
    if (known.count(name)) continue;
    if (ends_with(name, ".gguf") && !begins_as_gguf(entry.path())) {
      log::warn(kTarget, "{} in the models folder does not begin as a model file does; it is not offered.",
                name);
      continue;
    }

    if (auto info = catalogued_quant(cat, name, nullptr)) {
      if (!registry.count(info->id)) {
        log::info(kTarget, "Discovered catalog quant in models dir: {} ({})", info->id, name);
        registry.emplace(info->id, std::move(*info));
      }
      continue;
    }
    if (registry.count(stem)) continue;

    std::uint64_t size = fs::file_size(entry.path(), e2);
    if (e2) {
      log::warn(kTarget, "Failed to get metadata for {}: {}", name, e2.message());
      size = 0;
    }
    models::GgufMetadata meta;
    if (ends_with(name, ".gguf")) meta = models::gguf_read_metadata(entry.path());
    ModelInfo m;
    m.id = stem;
    auto gname = meta.name ? trim_ascii_space(*meta.name) : std::string();
    m.name = gname.empty() ? id_to_words(stem) : gname;
    const bool ours = shipped.count(name) > 0;
    m.description = ours ? "Shipped with Pravik" : "Not officially supported";
    m.filename = name;
    m.source = LocalSource{};
    m.size_mb = size >> 20;
    m.is_downloaded = true;
    m.is_custom = !ours;
    m.engine_type = EngineType::TranscribeVorl;
    m.supported_languages = normalize_languages(meta.languages.value_or(std::vector<std::string>{}));
    m.supports_language_selection = m.supported_languages.size() > 1;
    m.supports_streaming = meta.streaming.value_or(false);
    m.supports_translation = meta.translate.value_or(false);
    m.supports_language_detection = meta.lang_detect.value_or(false);
    log::info(kTarget, "Discovered {} speech-library model: {} ({}, {} MB, streaming={})",
              ours ? "shipped" : "custom", m.id, name, m.size_mb, m.supports_streaming);
    registry.emplace(m.id, std::move(m));
  }
  return {};
}

void scan_hf_cache(Registry& registry, const models::CatalogView& cat) {
  auto root = hub::cache_root();
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) return;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& [id, m] : registry)
    if (auto* h = as_hf(m.source)) pairs.insert({h->repo_id, m.filename});
  fs::directory_iterator it(*root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string folder = it->path().filename().string();
    if (folder.rfind("models--", 0) != 0) continue;
    std::string repo_id;
    const std::string rest = folder.substr(8);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest.compare(i, 2, "--") == 0) {
        repo_id += '/';
        ++i;
      } else {
        repo_id += rest[i];
      }
    }
    if (!hub::valid_repo_id(repo_id)) continue;
    const fs::path refs = it->path() / "refs";
    std::string ref;
    std::error_code e2;
    if (fs::is_regular_file(refs / "main", e2)) {
      ref = "main";
    } else {
      fs::directory_iterator r(refs, e2);
      if (e2) continue;
      for (; r != fs::directory_iterator(); r.increment(e2)) {
        if (e2) break;
        if (fs::is_regular_file(r->path(), e2)) {
          ref = r->path().filename().string();
          break;
        }
      }
      if (ref.empty()) continue;
    }
    auto text = read_text_file(refs / ref);
    if (!text) continue;
    const std::string commit = trim_ascii_space(*text);
    if (!hub::valid_commit(commit)) continue;
    fs::directory_iterator s(it->path() / "snapshots" / commit, e2);
    if (e2) continue;
    for (; s != fs::directory_iterator(); s.increment(e2)) {
      if (e2) break;
      const std::string name = s->path().filename().string();
      if (name.size() < 5 || !ends_with(name, ".gguf")) continue;
      const std::string id = models::registry_id(repo_id, name);
      if (pairs.count({repo_id, name}) || registry.count(id)) continue;
      if (auto info = catalogued_quant(cat, name, &repo_id)) {
        log::info(kTarget, "Discovered catalog quant in HF cache: {} ({})", info->id, repo_id);
        registry.emplace(info->id, std::move(*info));
        continue;
      }
      auto meta = models::gguf_read_metadata(s->path());
      if (!meta.architecture || meta.unknown_architecture.value_or(true)) continue;
      std::uint64_t size = fs::file_size(s->path(), e2);
      if (e2) size = 0;
      ModelInfo m;
      m.id = id;
      auto gname = meta.name ? trim_ascii_space(*meta.name) : std::string();
      if (gname.empty()) {
        gname = name;
        while (ends_with(gname, ".gguf")) gname.resize(gname.size() - 5);
      }
      m.name = gname;
      m.description = "From Hugging Face cache: " + repo_id;
      m.filename = name;
      m.source = HuggingFaceSource{repo_id, ref};
      m.size_mb = size >> 20;
      m.is_downloaded = true;
      m.engine_type = EngineType::TranscribeVorl;
      m.supported_languages = normalize_languages(meta.languages.value_or(std::vector<std::string>{}));
      m.supports_language_selection = m.supported_languages.size() > 1;
      m.supports_streaming = meta.streaming.value_or(false);
      m.supports_translation = meta.translate.value_or(false);
      m.supports_language_detection = meta.lang_detect.value_or(false);
      log::info(kTarget, "Discovered HF cache model: {} ({})", m.id, repo_id);
      registry.emplace(m.id, std::move(m));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

ModelManager::ModelManager(ModelManagerOptions options) : options_(std::move(options)) {}
ModelManager::~ModelManager() = default;

Result<std::shared_ptr<ModelManager>> ModelManager::create(ModelManagerOptions options) {
  fs::path models_dir;
  if (options.models_dir) {
    models_dir = *options.models_dir;
  } else {
    auto data = app_data_dir();
    if (!data) return make_error("Failed to get app data dir: " + data.message());
    models_dir = *data / "models";
  }
  std::error_code ec;
  if (!fs::exists(models_dir, ec)) {
    fs::create_directories(models_dir, ec);
    if (ec) return make_error(ec.message());
  }
  if (!options.catalog) options.catalog = models::embedded_catalog();
  if (!options.model_host) {
    const char* h = std::getenv("PRAVIK_MODEL_HOST");
    options.model_host = h && *h ? std::string(h) : std::string(kDefaultModelHost);
  }

  Registry registry;
  for (auto& m : builtin_models(*options.model_host)) registry[m.id] = std::move(m);
  std::size_t seeded = 0;
  for (const auto& e : options.catalog->entries) {
    if (registry.count(e.id)) continue;
    const models::QuantFile* def = models::default_file(e.files, e.default_quant);
    registry.emplace(e.id, catalog_model_info(e, def, DownloadStatus{0, false, false}));
    ++seeded;
  }
  log::info(kTarget, "Seeded {} catalog model(s) into the registry", seeded);

  // Resource models are copied in before the scans so that shipped GGUF models are discovered
  // like files the user placed in the folder. A failed copy is not worth refusing to start over.
  std::set<std::string> shipped;
  if (options.resource_dir) {
    std::vector<std::string> names = {"ggml-small.bin"};
    std::error_code e2;
    for (fs::directory_iterator it(*options.resource_dir / "models", e2);
         !e2 && it != fs::directory_iterator(); it.increment(e2)) {
      const std::string n = it->path().filename().string();
      if (ends_with(n, ".gguf") && n[0] != '.' && fs::is_regular_file(it->path(), e2)) names.push_back(n);
    }
    for (const auto& name : names) {
      const fs::path src = *options.resource_dir / "models" / name;
      const fs::path dst = models_dir / name;
      if (!present(src)) continue;
      const bool legacy = name == "ggml-small.bin";
      if (!legacy) shipped.insert(name);
      // A shipped model replaces the copy an older version put there, so an update reaches
      // the user; the legacy file keeps its one-time move.
      const bool exists = present(dst);
      const bool stale = exists && !legacy && !same_file_contents(src, dst);
      if (exists && !stale) continue;
      log::info(kTarget, "{} bundled model {} {} user directory", stale ? "Updating" : "Migrating", name,
                stale ? "in" : "to");
      const fs::path tmp = models_dir / ("." + name + ".copying");
      fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, e2);
      if (!e2) fs::rename(tmp, dst, e2);
      if (e2) {
        fs::remove(tmp, ec);
        log::warn(kTarget, "Could not copy the bundled model {} ({}); going on without it", name,
                  e2.message());
        continue;
      }
      log::info(kTarget, "Successfully migrated {}", name);
    }
  }

  // GigaAM moved from one file to a folder; an older installation's file is moved once.
  {
    const fs::path old_file = models_dir / "giga-am-v3.int8.onnx";
    const fs::path new_dir = models_dir / "giga-am-v3-int8";
    if (present(old_file) && !present(new_dir)) {
      log::info(kTarget, "Migrating GigaAM from single-file to directory format");
      Status st = [&]() -> Status {
        if (!options.resource_dir)
          return make_error("Failed to resolve GigaAM vocab path: no resource folder");
        const fs::path vocab = *options.resource_dir / "models" / "gigaam_vocab.txt";
        log::info(kTarget, "Resolved vocab path: {} (exists: {})", vocab.string(), present(vocab));
        log::info(kTarget, "Old file: {} (exists: {})", old_file.string(), present(old_file));
        log::info(kTarget, "New dir: {} (exists: {})", new_dir.string(), present(new_dir));
        std::error_code e3;
        fs::create_directories(new_dir, e3);
        if (e3) return make_error(e3.message());
        fs::rename(old_file, new_dir / "model.int8.onnx", e3);
        if (e3) return make_error(e3.message());
        fs::copy_file(vocab, new_dir / "vocab.txt", fs::copy_options::overwrite_existing, e3);
        if (e3) return make_error(e3.message());
        fs::remove(models_dir / "giga-am-v3.int8.onnx.partial", e3);
        return {};
      }();
      if (st)
        log::info(kTarget, "GigaAM migration complete");
      else
        log::warn(kTarget, "The GigaAM migration did not complete ({}); the model may need downloading again",
                  st.message());
    }
  }

  if (auto st = scan_models_dir(models_dir, registry, *options.catalog, shipped); !st)
    log::warn(kTarget, "Failed to discover custom models: {}", st.message());
  scan_hf_cache(registry, *options.catalog);

  std::shared_ptr<ModelManager> m(new ModelManager(std::move(options)));
  m->models_dir_ = models_dir;
  m->shipped_ = std::move(shipped);
  m->catalog_ = m->options_.catalog;
  m->available_models_ = std::move(registry);
  m->update_download_status();
  m->auto_select_model();
  return m;
}

ModelSettings ModelManager::load_settings() const {
  return options_.settings.load ? options_.settings.load() : ModelSettings{};
}

void ModelManager::write_settings(const ModelSettings& s) const {
  if (options_.settings.write) options_.settings.write(s);
}

void ModelManager::emit(const commands::PageEvent& event, std::string_view window) const {
  if (!options_.events) return;
  try {
    options_.events(event, window);
  } catch (...) {
    // A failure to reach the pages never stops model work.
  }
}

void ModelManager::announce_download_end(const std::string& id, DownloadEnd end,
                                         const std::string& error) const {
  switch (end) {
    case DownloadEnd::completed:
      emit<commands::ev::ModelDownloadComplete>(id);
      return;
    case DownloadEnd::cancelled:
      emit<commands::ev::ModelDownloadCancelled>(id);
      return;
    case DownloadEnd::failed: {
      emit<commands::ev::ModelDownloadFailed>(commands::ModelFailure{id, error});
      return;
    }
  }
}

Registry ModelManager::registry_copy() const {
  std::lock_guard<std::mutex> lock(models_mutex_);
  return available_models_;
}

// ---------------------------------------------------------------------------------------------
// Lookups and paths

std::optional<ModelInfo> ModelManager::get_model_info(const std::string& id) const {
  std::lock_guard<std::mutex> lock(models_mutex_);
  auto it = available_models_.find(id);
  if (it == available_models_.end()) return std::nullopt;
  return it->second;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> list;
  {
    std::lock_guard<std::mutex> lock(models_mutex_);
    list.reserve(available_models_.size());
    for (const auto& [id, m] : available_models_) list.push_back(m);
  }
  auto total = [](float a, float b) {  // descending in the IEEE 754 total order
    auto key = [](float f) {
      std::int32_t i;
      std::memcpy(&i, &f, sizeof i);
      return i < 0 ? i ^ 0x7FFFFFFF : i;
    };
    return key(a) <=> key(b);
  };
  const auto& cat = *catalog_;
  std::stable_sort(list.begin(), list.end(), [&](const ModelInfo& a, const ModelInfo& b) {
    auto ra = cat.rank_of(a.id), rb = cat.rank_of(b.id);
    if (ra != rb) return ra < rb;
    if (a.is_recommended != b.is_recommended) return a.is_recommended;
    if (auto c = total(a.accuracy_score, b.accuracy_score); c != 0) return c > 0;
    if (auto c = total(a.speed_score, b.speed_score); c != 0) return c > 0;
    return a.name < b.name;
  });
  return list;
}

std::optional<fs::path> ModelManager::hf_cache_file_path(const std::string& repo_id,
                                                         const std::string& filename,
                                                         const std::string& revision) const {
  return hf_cache_lookup(repo_id, filename, revision);
}

Result<fs::path> ModelManager::resolve_model_for_load(const std::string& id) {
  auto info = get_model_info(id);
  if (!info) return make_error("Model not found: " + id);
  if (!info->is_downloaded) return make_error("Model not available: " + id);
  if (info->is_downloading) return make_error("Model is currently downloading: " + id);
  if (!safe_model_filename(info->filename)) return make_error("Model not available: " + id);
  const fs::path p = models_dir_ / fs::path(info->filename);
  const fs::path q = with_suffix(models_dir_, info->filename, kPartialSuffix);
  if (auto* h = as_hf(info->source)) {
    if (auto c = hf_cache_file_path(h->repo_id, info->filename, h->revision)) return *c;
    if (h->revision != "main")
      if (auto c = hf_cache_file_path(h->repo_id, info->filename, "main")) return *c;
    if (!present(p)) {
      mark_model_unavailable(id);
      return make_error("Complete model file not found in HF cache or models dir: " + id);
    }
    std::error_code ec;
    if (present(q)) fs::remove(q, ec);
    return p;
  }
  std::error_code ec;
  if (info->is_directory) {
    if (!fs::is_directory(p, ec)) {
      mark_model_unavailable(id);
      return make_error("Complete model directory not found: " + id);
    }
    if (present(q)) return make_error("Model directory is incomplete: " + id);
    return p;
  }
  if (!present(p)) {
    mark_model_unavailable(id);
    return make_error("Complete model file not found: " + id);
  }
  if (present(q)) return make_error("Model file is incomplete: " + id);
  return p;
}

bool ModelManager::is_non_default_catalog_quant(const std::string& repo_id,
                                                const std::string& filename) const {
  return catalog_->is_non_default_quant(repo_id, filename);
}

void ModelManager::mark_model_unavailable(const std::string& id) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(models_mutex_);
    auto it = available_models_.find(id);
    if (it == available_models_.end()) return;
    auto* h = as_hf(it->second.source);
    if (it->second.is_custom || (h && is_non_default_catalog_quant(h->repo_id, it->second.filename))) {
      available_models_.erase(it);
      removed = true;
    } else {
      it->second.is_downloaded = false;
    }
  }
  if (removed)
    log::info(kTarget, "Removing vanished discovered model '{}'", id);
  else
    log::info(kTarget, "Marking model '{}' as unavailable on disk", id);
  emit<commands::ev::ModelsUpdated>();
}

void ModelManager::update_model_capabilities(const std::string& id, bool streaming, bool translation,
                                             bool language_detection,
                                             const std::vector<std::string>& languages) {
  auto cleaned = normalize_languages(languages);
  std::lock_guard<std::mutex> lock(models_mutex_);
  auto it = available_models_.find(id);
  if (it == available_models_.end()) return;
  it->second.supports_streaming = streaming;
  it->second.supports_translation = translation;
  it->second.supports_language_detection = language_detection;
  if (!cleaned.empty()) {
    it->second.supports_language_selection = cleaned.size() != 1;
    it->second.supported_languages = std::move(cleaned);
  }
}

// ---------------------------------------------------------------------------------------------
// Auto-selection

void ModelManager::auto_select_model() {
  ModelSettings s = load_settings();
  if (!s.selected_model.empty()) {
    bool missing = false;
    bool stays = false;
    {
      std::lock_guard<std::mutex> lock(models_mutex_);
      auto it = available_models_.find(s.selected_model);
      missing = it == available_models_.end() || !it->second.is_downloaded;
      if (missing && it != available_models_.end() && !it->second.is_custom && as_hf(it->second.source)) {
        stays = std::none_of(available_models_.begin(), available_models_.end(),
                             [](const auto& kv) { return kv.second.is_downloaded; });
      }
    }
    if (missing) {
      if (stays) {
        log::warn(kTarget, "Selected model '{}' is not available on disk; kept chosen, to download again",
                  s.selected_model);
      } else {
        log::info(kTarget, "Selected model '{}' is not available on disk; clearing selection",
                  s.selected_model);
        s.selected_model.clear();
        write_settings(s);
      }
    }
  }
  if (!s.selected_model.empty()) return;
  const auto models = get_available_models();
  if (!s.onboarding_completed) {
    // Before onboarding only a shipped model is chosen, and only when nothing else is on
    // disk: a fresh installation can transcribe at once, a user's own models wait for them.
    const bool only_shipped = std::all_of(models.begin(), models.end(), [&](const ModelInfo& m) {
      return !m.is_downloaded || shipped_.count(m.filename) > 0;
    });
    auto it = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) {
      return m.is_downloaded && shipped_.count(m.filename) > 0;
    });
    if (!only_shipped || it == models.end()) {
      log::debug(kTarget, "Skipping model auto-selection until onboarding is complete");
      return;
    }
    log::info(kTarget, "Auto-selecting the shipped model {} ({})", it->id, it->name);
    s.selected_model = it->id;
    write_settings(s);
    return;
  }
  for (const auto& m : models) {
    if (!m.is_downloaded) continue;
    log::info(kTarget, "Auto-selecting model: {} ({})", m.id, m.name);
    s.selected_model = m.id;
    write_settings(s);
    log::info(kTarget, "Successfully auto-selected model: {}", m.id);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Cancel, delete, status

DownloadGuard::~DownloadGuard() {
  if (!armed_) return;
  std::optional<std::string> filename;
  {
    std::lock_guard<std::mutex> lock(m_.models_mutex_);
    auto it = m_.available_models_.find(id_);
    if (it != m_.available_models_.end()) filename = it->second.filename;
  }
  // What a stopped download kept is measured now that its file is closed, so the pages show
  // where the next attempt resumes.
  std::uint64_t partial = 0;
  if (filename && safe_model_filename(*filename)) {
    std::error_code ec;
    auto len = fs::file_size(with_suffix(m_.models_dir_, *filename, kPartialSuffix), ec);
    if (!ec) partial = len;
  }
  {
    std::lock_guard<std::mutex> lock(m_.models_mutex_);
    auto it = m_.available_models_.find(id_);
    if (it != m_.available_models_.end()) {
      it->second.is_downloading = false;
      it->second.partial_size = partial;
    }
  }
  std::lock_guard<std::mutex> lock(m_.tokens_mutex_);
  m_.cancel_tokens_.erase(id_);
}

CancelTokenPtr ModelManager::register_download(const std::string& id) {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  if (cancel_tokens_.count(id)) return nullptr;
  auto token = CancelToken::create();
  cancel_tokens_.emplace(id, token);
  return token;
}

bool ModelManager::holds_download(const std::string& id) const {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  return cancel_tokens_.count(id) > 0;
}

bool ModelManager::is_download_running(const std::string& id) const {
  std::lock_guard<std::mutex> lock(tokens_mutex_);
  auto it = cancel_tokens_.find(id);
  return it != cancel_tokens_.end() && !it->second->is_cancelled();
}

void ModelManager::cancel_download(const std::string& id) {
  log::debug(kTarget, "ModelManager: cancel_download called for: {}", id);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    auto it = cancel_tokens_.find(id);
    if (it != cancel_tokens_.end()) {
      it->second->cancel();
      found = true;
    }
  }
  if (found)
    log::info(kTarget, "Cancellation token triggered for: {}", id);
  else
    log::warn(kTarget, "No active download found for: {}", id);
  {
    std::lock_guard<std::mutex> lock(models_mutex_);
    auto it = available_models_.find(id);
    if (it != available_models_.end()) it->second.is_downloading = false;
  }
  update_download_status();
  announce_download_end(id, DownloadEnd::cancelled);
  log::info(kTarget, "Download cancellation initiated for: {}", id);
}

void ModelManager::update_download_status() {
  std::set<std::string> running;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    for (const auto& [id, t] : cancel_tokens_)
      if (!t->is_cancelled()) running.insert(id);
  }
  // The disk is examined on a copy so that the registry lock is not held during file work.
  Registry snapshot = registry_copy();
  struct Found {
    bool downloaded;
    std::uint64_t partial;
    bool remove;
  };
  std::unordered_map<std::string, Found> found;
  for (const auto& [id, m] : snapshot) {
    bool downloaded = false;
    const bool safe = safe_model_filename(m.filename);
    const fs::path final_path = models_dir_ / fs::path(m.filename);
    if (auto* h = as_hf(m.source)) {
      downloaded =
          hf_cache_file_path(h->repo_id, m.filename, h->revision).has_value() ||
          (h->revision != "main" && hf_cache_file_path(h->repo_id, m.filename, "main").has_value()) ||
          (safe && present(final_path));
    } else if (safe && m.is_directory) {
      bool extracting;
      {
        std::lock_guard<std::mutex> lock(extracting_mutex_);
        extracting = extracting_models_.count(id) > 0;
      }
      const fs::path leftover = with_suffix(models_dir_, m.filename, kExtractingSuffix);
      if (present(leftover) && !extracting) {
        log::warn(kTarget, "Cleaning up interrupted extraction for model: {}", id);
        std::error_code ec;
        fs::remove_all(leftover, ec);
      }
      std::error_code ec;
      downloaded = fs::is_directory(final_path, ec);
    } else if (safe) {
      downloaded = present(final_path);
    }
    std::uint64_t partial = 0;
    if (safe) {
      std::error_code ec;
      auto len = fs::file_size(with_suffix(models_dir_, m.filename, kPartialSuffix), ec);
      if (!ec) partial = len;
    }
    auto* h = as_hf(m.source);
    bool remove = !downloaded && !running.count(id) &&
                  (m.is_custom || (h && is_non_default_catalog_quant(h->repo_id, m.filename)));
    found[id] = Found{downloaded, partial, remove};
  }
  std::lock_guard<std::mutex> lock(models_mutex_);
  for (const auto& [id, f] : found) {
    // A running download sets its model's final state itself when it ends; a refresh that read
    // the disk just before that must not overwrite it.
    if (running.count(id)) continue;
    auto it = available_models_.find(id);
    if (it == available_models_.end()) continue;
    if (f.remove) {
      available_models_.erase(it);
      continue;
    }
    it->second.is_downloaded = f.downloaded;
    it->second.is_downloading = false;
    it->second.partial_size = f.partial;
  }
}

Status ModelManager::delete_model(const std::string& id) {
  log::debug(kTarget, "ModelManager: delete_model called for: {}", id);
  auto info = get_model_info(id);
  if (!info) return make_error("Model not found: " + id);
  log::debug(kTarget, "ModelManager: Found model info: {}", debug_string(*info));
  {
    // A running download would rename its partial into place after the delete and bring the
    // model back, so deleting waits for the person to cancel it first.
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    if (cancel_tokens_.count(id))
      return make_error("Model " + id + " is being downloaded; cancel the download before deleting it");
  }
  if (!safe_model_filename(info->filename) && !info->filename.empty())
    return make_error("Refusing to delete a model whose file name leaves the models folder: " + id);
  const fs::path final_path = models_dir_ / fs::path(info->filename);
  const fs::path partial = with_suffix(models_dir_, info->filename, kPartialSuffix);
  std::error_code ec;

  if (auto* h = as_hf(info->source)) {
    const bool non_default = is_non_default_catalog_quant(h->repo_id, info->filename);
    bool deleted = false;
    auto snap = hf_cache_file_path(h->repo_id, info->filename, h->revision);
    if (!snap && h->revision != "main") snap = hf_cache_file_path(h->repo_id, info->filename, "main");
    auto root = hub::cache_root();
    if (snap && root) {
      const fs::path repo = hub::repo_folder(*root, h->repo_id);
      const fs::path blobs = repo / "blobs";
      auto st = fs::symlink_status(*snap, ec);
      if (!ec && fs::is_symlink(st)) {
        fs::path blob = fs::canonical(*snap, ec);
        // The link comes from a cache other programs write too: only a blob of this repository
        // is ever deleted through it, and only when no other snapshot still points at it.
        if (!ec && lies_inside(blob, blobs)) {
          bool shared = false;
          for (fs::recursive_directory_iterator it(repo / "snapshots", ec), end; !ec && it != end;
               it.increment(ec)) {
            if (it->path() == *snap) continue;
            std::error_code e2;
            if (fs::is_symlink(it->symlink_status(e2)) && fs::canonical(it->path(), e2) == blob && !e2)
              shared = true;
          }
          ec.clear();
          if (!shared) {
            log::info(kTarget, "Deleting HF cache blob at: {}", blob.string());
            fs::remove(blob, ec);
          }
        }
      }
      log::info(kTarget, "Deleting HF cache file at: {}", snap->string());
      ec.clear();
      if (fs::remove(*snap, ec) && !ec) deleted = true;
      if (!non_default && !deleted && ec) return make_error(ec.message());
      // The repository folder goes only when nothing else of it remains, so other quants and
      // other tools' files in the shared cache survive.
      bool anything_left = false;
      for (fs::recursive_directory_iterator it(repo / "snapshots", ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code e2;
        if (!fs::is_directory(it->symlink_status(e2))) anything_left = true;
      }
      ec.clear();
      if (!fs::is_empty(blobs, ec) && !ec) anything_left = true;  // other files, or another tool's transfer
      ec.clear();
      if (!anything_left && repo.filename().string().rfind("models--", 0) == 0 && lies_inside(repo, *root)) {
        log::info(kTarget, "Deleting HF cache repo at: \"{}\"", repo.string());
        fs::remove_all(repo, ec);
        if (ec) return make_error(ec.message());
      } else {
        // Tidy empty snapshot folders left by the removed link.
        for (fs::path d = snap->parent_path(); lies_inside(d, repo / "snapshots"); d = d.parent_path()) {
          std::error_code e2;
          if (!fs::is_empty(d, e2) || e2) break;
          fs::remove(d, e2);
        }
      }
    }
    for (const auto& p : {final_path, partial}) {
      if (info->filename.empty() || !present(p)) continue;
      log::info(kTarget, "Deleting model file at: {}", p.string());
      fs::remove(p, ec);
      if (ec) return make_error(ec.message());
      deleted = true;
    }
    if (!deleted)
      log::debug(kTarget, "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry",
                 id);
    if (non_default) {
      std::lock_guard<std::mutex> lock(models_mutex_);
      available_models_.erase(id);
    }
    update_download_status();
    emit<commands::ev::ModelDeleted>(id);
    return {};
  }

  log::debug(kTarget, "ModelManager: Model path: {}", final_path.string());
  log::debug(kTarget, "ModelManager: Partial path: {}", partial.string());
  bool deleted = false;
  if (info->is_directory) {
    if (fs::is_directory(fs::symlink_status(final_path, ec))) {
      log::info(kTarget, "Deleting model directory at: {}", final_path.string());
      fs::remove_all(final_path, ec);
      if (ec) return make_error(ec.message());
      log::info(kTarget, "Model directory deleted successfully");
      deleted = true;
    }
  } else if (present(final_path) || fs::is_symlink(fs::symlink_status(final_path, ec))) {
    log::info(kTarget, "Deleting model file at: {}", final_path.string());
    fs::remove(final_path, ec);
    if (ec) return make_error(ec.message());
    log::info(kTarget, "Model file deleted successfully");
    deleted = true;
  }
  if (present(partial)) {
    log::info(kTarget, "Deleting partial file at: {}", partial.string());
    fs::remove(partial, ec);
    if (ec) return make_error(ec.message());
    log::info(kTarget, "Partial file deleted successfully");
  } else if (!deleted) {
    log::debug(kTarget, "ModelManager: no files found on disk for {}; clearing stale entry", id);
  }
  if (info->is_custom) {
    std::lock_guard<std::mutex> lock(models_mutex_);
    available_models_.erase(id);
    log::debug(kTarget, "ModelManager: removed custom model from available models");
  } else {
    update_download_status();
    log::debug(kTarget, "ModelManager: download status updated");
  }
  emit<commands::ev::ModelDeleted>(id);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Rescan

void ModelManager::rescan() {
  if (rescan_in_progress_.exchange(true)) {
    log::debug(kTarget, "Model rescan already in progress; skipping");
    return;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{rescan_in_progress_};
  Registry copy = registry_copy();
  if (auto st = scan_models_dir(models_dir_, copy, *catalog_, shipped_); !st)
    log::warn(kTarget, "Rescan: failed to discover custom models: {}", st.message());
  scan_hf_cache(copy, *catalog_);
  std::size_t added = 0;
  {
    std::lock_guard<std::mutex> lock(models_mutex_);
    for (auto& [id, m] : copy)
      if (available_models_.emplace(id, m).second) ++added;
  }
  update_download_status();
  auto_select_model();
  if (added > 0) log::info(kTarget, "Model rescan discovered {} new model(s)", added);
  emit<commands::ev::ModelsUpdated>();
}

bool ModelManager::file_is_present(const ModelInfo& m) const {
  if (auto* h = as_hf(m.source)) {
    if (hf_cache_file_path(h->repo_id, m.filename, h->revision)) return true;
    if (h->revision != "main" && hf_cache_file_path(h->repo_id, m.filename, "main")) return true;
  }
  return safe_model_filename(m.filename) && present(models_dir_ / fs::path(m.filename));
}

}  // namespace pravik::models
