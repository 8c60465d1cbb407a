// The download flow of the model manager: routing by source, the URL download with archive
// extraction, and the Hugging Face download with its attempts, stall watchdog, back-off and mirror
// fallback. Every download runs on the caller's thread and ends with its registration cleared.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands/event_records.h"
#include "app/models/extract.h"
#include "app/models/file_download.h"
#include "app/models/http.h"
#include "app/models/hub_client.h"
#include "app/models/model_format.h"
#include "app/models/model_manager.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace fs = std::filesystem;

namespace pravik::models {
namespace {

constexpr std::string_view kTarget = log::app_target<"managers::model">;
using Clock = std::chrono::steady_clock;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Progress shared by the hub client's streams and the stall watchdog of one attempt.
struct HfProgressState {
  std::mutex mutex;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  Clock::time_point last_emit = Clock::now();
  Clock::time_point last_progress = Clock::now();
};

}  // namespace

Status ModelManager::download_model(const std::string& id) {
  auto info = get_model_info(id);
  if (!info) return make_error("Model not found: " + id);
  if (is_local(info->source)) return make_error("No download source for model");
  if (!hub::valid_repo_file(info->filename)) return make_error("The model's file name is not usable: " + id);
  if (auto* h = as_hf(info->source)) return download_hf_model(h->repo_id, h->revision, *info);

  const auto& url = std::get<UrlSource>(info->source);
  const fs::path final_path = models_dir_ / fs::path(info->filename);
  const fs::path partial = models_dir_ / fs::path(info->filename + kPartialSuffix);
  std::error_code ec;
  if (present(final_path)) {
    if (present(partial)) fs::remove(partial, ec);
    update_download_status();
    return {};
  }
  auto token = register_download(id);
  if (!token) return already_downloading_error(id);
  {
    std::lock_guard<std::mutex> lock(models_mutex_);
    if (auto it = available_models_.find(id); it != available_models_.end()) it->second.is_downloading = true;
  }
  DownloadGuard guard(*this, id);
  fs::create_directories(partial.parent_path(), ec);

  auto out = download_model_file(id, url.url, partial, std::nullopt, url.sha256, *token, options_.timeouts,
                                 options_.events);
  if (!out) return out.error();
  if (*out == DownloadOutcome::Cancelled) {
    log::info(kTarget, "Download cancelled for: {}", id);
    return {};
  }
  // Without a digest nothing vouches for the bytes, so they must at least be the kind of model
  // the entry names before they are put in place.
  const bool unverified = !url.sha256;
  if (info->is_directory) {
    if (auto st = extract_archive_for(*info, partial, final_path, unverified); !st) return st;
  } else {
    if (unverified) {
      if (auto st = check_model_file(partial); !st) {
        fs::remove(partial, ec);
        log::warn(kTarget, "The file downloaded for model {} is not a model file ({}); it was deleted.", id,
                  st.message());
        return make_error(
            fmt::format("The file downloaded for model {} is not a usable model ({}); nothing was installed.",
                        id, st.message()));
      }
    }
    fs::rename(partial, final_path, ec);
    if (ec) return make_error(ec.message());
  }
  guard.disarm();
  {
    std::lock_guard<std::mutex> lock(models_mutex_);
    if (auto it = available_models_.find(id); it != available_models_.end()) {
      it->second.is_downloaded = true;
      it->second.is_downloading = false;
      it->second.partial_size = 0;
    }
  }
  {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    cancel_tokens_.erase(id);
  }
  announce_download_end(id, DownloadEnd::completed);
  log::info(kTarget, "Successfully downloaded model {} to {}", id, final_path.string());
  return {};
}

Status ModelManager::extract_archive_for(const ModelInfo& model, const fs::path& partial,
                                         const fs::path& final_path, bool check_contents) {
  const std::string& id = model.id;
  {
    std::lock_guard<std::mutex> lock(extracting_mutex_);
    extracting_models_.insert(id);
  }
  struct Leave {
    ModelManager& m;
    const std::string& id;
    ~Leave() {
      std::lock_guard<std::mutex> lock(m.extracting_mutex_);
      m.extracting_models_.erase(id);
    }
  } leave{*this, id};

  emit<commands::ev::ModelExtractionStarted>(id);
  log::info(kTarget, "Extracting archive for directory-based model: {}", id);
  const fs::path temp = models_dir_ / fs::path(model.filename + kExtractingSuffix);
  std::error_code ec;
  if (present(temp)) fs::remove_all(temp, ec);
  fs::create_directories(temp, ec);
  if (ec) return make_error(ec.message());

  const std::uint64_t model_bytes = model.size_mb > (UINT64_MAX >> 20) ? UINT64_MAX : model.size_mb << 20;
  // A refused archive leaves nothing: neither the half-unpacked folder nor the download.
  auto refuse = [&](const std::string& message) -> Status {
    fs::remove_all(temp, ec);
    fs::remove(partial, ec);
    emit<commands::ev::ModelExtractionFailed>(commands::ModelFailure{id, message});
    return make_error(message);
  };
  if (auto st = extract_tar_gz(partial, temp, extract_limits_for(model_bytes, partial, temp)); !st)
    return refuse("Failed to extract archive: " + st.message());
  std::vector<fs::path> folders;
  fs::directory_iterator it(temp, ec);
  if (ec) return make_error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (fs::is_directory(it->symlink_status(e2))) folders.push_back(it->path());
  }
  const fs::path unpacked = folders.size() == 1 ? folders.front() : temp;
  if (check_contents) {
    if (auto st = check_model_folder(unpacked); !st) {
      log::warn(kTarget, "The archive downloaded for model {} holds no model ({}); it was deleted.", id,
                st.message());
      return refuse(fmt::format(
          "The archive downloaded for model {} holds no usable model ({}); nothing was installed.", id,
          st.message()));
    }
  }
  if (present(final_path) || fs::is_symlink(fs::symlink_status(final_path, ec))) {
    fs::remove_all(final_path, ec);
    if (ec) return make_error(ec.message());
  }
  if (folders.size() == 1) {
    fs::rename(folders.front(), final_path, ec);
    if (ec) return make_error(ec.message());
    fs::remove_all(temp, ec);
  } else {
    fs::rename(temp, final_path, ec);
    if (ec) return make_error(ec.message());
  }
  log::info(kTarget, "Successfully extracted archive for model: {}", id);
  emit<commands::ev::ModelExtractionCompleted>(id);
  fs::remove(partial, ec);
  return {};
}

namespace {

// The hub's default branch: a file already cached from it is used whatever revision was asked for.
constexpr const char* kDefaultRevision = "main";
// Attempts are counted from 1, as the log numbers them.
constexpr std::size_t kFirstAttempt = 1;
// An attempt with more streams than this is a parallel one: its stall is retried with the next
// attempt's fewer streams, while a single stream that stalled ends the hub attempts.
constexpr std::size_t kOneStream = 1;

using EmitProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// One file of a hub repository, as the model entry and the catalogue name it.
struct HubFile {
  const std::string& id;
  const std::string& repo_id;
  const std::string& revision;
  const std::string& filename;
  const std::optional<std::string>& catalogue_sha;
};

// How the hub attempts ended.
struct HubAttempts {
  enum class End { downloaded, cancelled, refused, failed };
  End end = End::failed;
  std::size_t attempts = 0;
  std::string error;  // the last attempt's error; for `refused`, why no attempt could be made
};

struct MirrorCandidate {
  std::string url, sha256;
  std::uint64_t size;
};

enum class MirrorEnd { downloaded, cancelled, failed };

// The hub client's set-up for one attempt. The endpoint is read again at every attempt, and one
// without TLS is refused (but for the loopback interface).
Result<hub::Config> hub_config(const ModelManagerOptions& options, std::size_t streams) {
  auto root = hub::cache_root();
  if (!root)
    return make_error("Failed to init Hugging Face API: no cache folder is known (set HF_HOME or HOME)");
  hub::Config config;
  config.endpoint = options.hub_endpoint.value_or(hub::endpoint_from_env());
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  if (!http::is_allowed_url(config.endpoint + "/"))
    return make_error("Failed to init Hugging Face API: the hub address must use https: " + config.endpoint);
  config.cache_root = *root;
  config.streams = streams;
  config.timeouts = options.timeouts;
  return config;
}

// Progress events of one attempt: at most one per progress interval, but always the one that
// reaches the total. Every callback also tells the stall watchdog that the transfer moves.
hub::Progress hub_progress(const std::shared_ptr<HfProgressState>& state, const EmitProgress& emit_hf,
                           std::chrono::milliseconds interval) {
  hub::Progress progress;
  progress.start = [state, emit_hf](std::uint64_t size) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->total = size;
      state->downloaded = 0;
      state->last_emit = state->last_progress = Clock::now();
    }
    emit_hf(0, size);
  };
  progress.update = [state, emit_hf, interval](std::uint64_t n) {
    bool send = false;
    std::uint64_t d = 0, total = 0;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->downloaded = state->downloaded > UINT64_MAX - n ? UINT64_MAX : state->downloaded + n;
      auto now = Clock::now();
      state->last_progress = now;
      if ((now >= state->last_emit && now - state->last_emit >= interval) ||
          (state->total != hub::kUnknownSize && state->downloaded >= state->total)) {
        send = true;
        state->last_emit = now;
      }
      d = state->downloaded;
      total = state->total;
    }
    if (send) emit_hf(d, total);
  };
  progress.finish = [state, emit_hf]() {
    std::uint64_t m;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      m = std::max(state->total, state->downloaded);
    }
    emit_hf(m, m);
  };
  return progress;
}

// One attempt: the hub client's download under a watchdog that wakes every watchdog period and
// cancels the attempt once no progress has come for the hub stall limit, so that a stalled
// attempt gives way to the next one.
hub::Outcome watched_attempt(const hub::Config& config, const HubFile& file, const hub::Progress& progress,
                             const std::shared_ptr<HfProgressState>& state,
                             const CancelTokenPtr& attempt_token, const DownloadTimeouts& t) {
  auto watchdog_stop = CancelToken::create();
  // Without a thread the attempt runs unwatched: a stall then ends only with the connection.
  std::optional<std::thread> watchdog =
      try_start_thread("the download's watchdog",
                       [state, attempt_token, watchdog_stop, period = t.hub_watchdog, limit = t.hub_stall] {
                         for (;;) {
                           if (watchdog_stop->wait_for(period)) return;
                           if (attempt_token->is_cancelled()) return;
                           Clock::time_point last;
                           {
                             std::lock_guard<std::mutex> lock(state->mutex);
                             last = state->last_progress;
                           }
                           auto now = Clock::now();
                           auto elapsed = now > last ? now - last : Clock::duration::zero();
                           if (elapsed > limit) {
                             attempt_token->cancel();
                             return;
                           }
                         }
                       });
  auto out = hub::download_file(config, file.repo_id, file.revision, file.filename, file.catalogue_sha,
                                progress, *attempt_token);
  watchdog_stop->cancel();
  if (watchdog) watchdog->join();
  return out;
}

// The wait before the attempt after `attempt`: the back-off unit doubled per attempt made, so a
// hub that is briefly overloaded gets ever more time to recover.
std::chrono::milliseconds backoff_delay(const DownloadTimeouts& t, std::size_t attempt) {
  return t.backoff_unit * (1LL << attempt);
}

// Hub attempts: one per entry of the streams table, each with fresh progress and its own stall
// watchdog. A failed attempt is retried after the back-off with the next entry's streams; a
// stalled one only when it was parallel.
HubAttempts download_from_hub(const ModelManager& manager, const ModelManagerOptions& options,
                              const HubFile& file, CancelToken& token) {
  const std::string& id = file.id;
  const std::size_t max_attempts = options.hub_streams.size();
  const auto& t = options.timeouts;
  auto streams_of = [&](std::size_t attempt) { return options.hub_streams[attempt - kFirstAttempt]; };

  std::string last_error;
  std::size_t attempt = kFirstAttempt;
  for (;; ++attempt) {
    const std::size_t streams = streams_of(attempt);
    log::info(kTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", attempt,
              max_attempts, id, streams);
    auto config = hub_config(options, streams);
    if (!config) return HubAttempts{HubAttempts::End::refused, attempt, config.message()};

    auto state = std::make_shared<HfProgressState>();
    EmitProgress emit_hf = [&manager, &id](std::uint64_t downloaded, std::uint64_t total) {
      manager.emit<commands::ev::ModelDownloadProgress>(make_progress(id, downloaded, total));
    };
    const hub::Progress progress = hub_progress(state, emit_hf, t.progress_interval);
    auto attempt_token = token.child();
    auto out = watched_attempt(*config, file, progress, state, attempt_token, t);

    bool stalled = false;
    if (out.end == hub::End::ok) return HubAttempts{HubAttempts::End::downloaded, attempt, {}};
    if (out.end == hub::End::cancelled || attempt_token->is_cancelled()) {
      if (token.is_cancelled()) {
        log::info(kTarget, "HF download cancelled for: {}", id);
        return HubAttempts{HubAttempts::End::cancelled, attempt, {}};
      }
      stalled = true;
      last_error = fmt::format("transfer stalled: no progress for {}s", seconds_text(t.hub_stall));
    } else {
      last_error = out.error;
    }
    const bool retry = attempt < max_attempts && (!stalled || streams > kOneStream);
    if (!retry) break;
    const std::size_t next_streams = streams_of(attempt + 1);
    const auto delay = backoff_delay(t, attempt);
    const std::string delay_text = seconds_text(delay);
    if (stalled)
      log::warn(kTarget,
                "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} "
                "stream(s) in {}s",
                attempt, max_attempts, id, streams, next_streams, delay_text);
    else
      log::warn(kTarget,
                "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} "
                "stream(s) "
                "in {}s",
                attempt, max_attempts, id, streams, last_error, next_streams, delay_text);
    // The page says why nothing moves yet instead of leaving an empty bar through the waits.
    manager.emit<commands::ev::ModelDownloadRetry>(
        commands::DownloadRetry{id, std::uint32_t(attempt), std::uint32_t(max_attempts),
                                stalled ? "the transfer stalled" : last_error, std::uint64_t(delay.count())});
    if (token.wait_for(delay)) {
      log::info(kTarget, "HF download cancelled for: {}", id);
      return HubAttempts{HubAttempts::End::cancelled, attempt, {}};
    }
  }
  return HubAttempts{HubAttempts::End::failed, attempt, last_error};
}

// Mirror candidates: only a catalogue file with a pinned revision and a known SHA-256 has any,
// since nothing else could prove that a mirror's copy is the hub's file.
std::vector<MirrorCandidate> mirror_candidates(const CatalogView& catalog, const CatalogModel* cat_model,
                                               const QuantFile* cat_file) {
  std::vector<MirrorCandidate> candidates;
  if (cat_model && cat_file && cat_model->revision && cat_file->sha256) {
    for (auto mirror : catalog.catalog.mirrors) {
      while (!mirror.empty() && mirror.back() == '/') mirror.pop_back();
      candidates.push_back(
          {fmt::format("{}/{}/{}/{}", mirror, cat_model->id, *cat_model->revision, cat_file->filename),
           *cat_file->sha256, cat_file->size_bytes});
    }
  }
  return candidates;
}

// Mirror fallback: each mirror in turn into the models folder's partial file, which the single-file
// download resumes and verifies; the first verified copy is renamed into place.
MirrorEnd download_from_mirrors(const std::vector<MirrorCandidate>& candidates, const std::string& id,
                                const fs::path& target, const fs::path& partial, const CancelToken& token,
                                const ModelManagerOptions& options) {
  for (const auto& c : candidates) {
    log::info(kTarget, "Falling back to mirror for {}: {}", id, c.url);
    std::string error;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      error = ec.message();
    } else if (present(target)) {
      return MirrorEnd::downloaded;
    } else {
      auto r =
          download_model_file(id, c.url, partial, c.size, c.sha256, token, options.timeouts, options.events);
      if (r && *r == DownloadOutcome::Completed) {
        fs::rename(partial, target, ec);
        if (!ec) {
          log::info(kTarget, "Mirror download of {} completed and verified (\"{}\")", id, target.string());
          return MirrorEnd::downloaded;
        }
        error = ec.message();
      } else if (r) {
        log::info(kTarget, "Mirror download cancelled for: {}", id);
        return MirrorEnd::cancelled;
      } else {
        error = r.message();
      }
    }
    log::warn(kTarget, "Mirror download failed for {} from {}: {}", id, c.url, error);
  }
  return MirrorEnd::failed;
}

}  // namespace

Status ModelManager::download_hf_model(const std::string& repo_id, const std::string& revision,
                                       const ModelInfo& model) {
  const std::string& id = model.id;
  const fs::path target = models_dir_ / fs::path(model.filename);
  auto done_early = [&]() -> Status {
    update_download_status();
    announce_download_end(id, DownloadEnd::completed);
    return {};
  };
  if (hf_cache_file_path(repo_id, model.filename, revision)) return done_early();
  if (revision != kDefaultRevision && hf_cache_file_path(repo_id, model.filename, kDefaultRevision))
    return done_early();
  if (present(target)) return done_early();

  auto token = register_download(id);
  if (!token) return already_downloading_error(id);
  {
    std::lock_guard<std::mutex> lock(models_mutex_);
    if (auto it = available_models_.find(id); it != available_models_.end()) it->second.is_downloading = true;
  }
  DownloadGuard guard(*this, id);
  log::info(kTarget, "Downloading HF model {} from {}@{} ({})", id, repo_id, revision, model.filename);

  auto [cat_model, cat_file] = catalog_->find_file(id);
  const std::optional<std::string> catalogue_sha = cat_file ? cat_file->sha256 : std::nullopt;

  auto succeed = [&]() -> Status {
    guard.disarm();
    {
      std::lock_guard<std::mutex> lock(tokens_mutex_);
      cancel_tokens_.erase(id);
    }
    update_download_status();
    announce_download_end(id, DownloadEnd::completed);
    log::info(kTarget, "HF model {} downloaded", id);
    return {};
  };

  const HubAttempts from_hub =
      download_from_hub(*this, options_, {id, repo_id, revision, model.filename, catalogue_sha}, *token);
  switch (from_hub.end) {
    case HubAttempts::End::downloaded:
      return succeed();
    case HubAttempts::End::cancelled:
      return {};
    case HubAttempts::End::refused:
      return make_error(from_hub.error);
    case HubAttempts::End::failed:
      break;
  }
  const std::size_t attempt = from_hub.attempts;
  const std::string& last_error = from_hub.error;
  log::error(kTarget, "HF download failed for {} after {} attempt(s): {}", id, attempt, last_error);

  const std::vector<MirrorCandidate> candidates = mirror_candidates(*catalog_, cat_model, cat_file);
  if (candidates.empty())
    return make_error(
        fmt::format("Hugging Face download failed after {} attempt(s): {}", attempt, last_error));
  const fs::path partial = models_dir_ / fs::path(model.filename + kPartialSuffix);
  switch (download_from_mirrors(candidates, id, target, partial, *token, options_)) {
    case MirrorEnd::downloaded:
      return succeed();
    case MirrorEnd::cancelled:
      return {};
    case MirrorEnd::failed:
      break;
  }
  return make_error(
      fmt::format("Download failed from Hugging Face ({}) and {} mirror(s)", last_error, candidates.size()));
}

}  // namespace pravik::models
