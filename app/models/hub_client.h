// The project's own small Hugging Face hub client on libcurl: resolves a file of a model
// repository at a revision, downloads it (optionally in parallel ranges, resuming an earlier
// partial blob), verifies it against the hash the hub reports (and the catalogue's, when known)
// and stores it in the shared cache layout: blobs/<hash>, snapshots/<commit>/<file> as a link to
// the blob, and refs/<revision> holding the commit. Requests never carry an access token. A model
// with a plain URL source is downloaded and resumed by file_download.h instead; model_download.cpp
// chooses between the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/models/cancel_token.h"
#include "app/models/download_types.h"

namespace pravik::models::hub {

inline constexpr const char* kDefaultEndpoint = "https://huggingface.co";

// HF_HOME/hub when HF_HOME is set, else ~/.cache/huggingface/hub; nothing when neither is known.
std::optional<std::filesystem::path> cache_root();
// HF_ENDPOINT when set, else the public hub.
std::string endpoint_from_env();

// The cache folder of a repository: "models--" + the id with every "/" replaced by "--".
std::filesystem::path repo_folder(const std::filesystem::path& cache_root, const std::string& repo_id);

// Names that end up as path components are checked before use: a repository id is "owner/name" of
// letters, digits, ".", "_" and "-"; a file name is a relative path without "." or ".." steps; a
// revision is a non-empty name without "..", backslashes or a leading "/".
bool valid_repo_id(const std::string& repo_id);
bool valid_repo_file(const std::string& filename);
bool valid_revision(const std::string& revision);
// A commit hash as the cache stores it in refs: 40 lower-case hex digits.
bool valid_commit(const std::string& commit);

struct Config {
  std::string endpoint = kDefaultEndpoint;
  std::filesystem::path cache_root;
  std::size_t streams = 1;
  DownloadTimeouts timeouts;
};

// The size Progress::start reports when the hub announced none.
inline constexpr std::uint64_t kUnknownSize = 0;

struct Progress {
  std::function<void(std::uint64_t size)> start;
  std::function<void(std::uint64_t bytes)> update;
  std::function<void()> finish;
};

enum class End { ok, cancelled, failed };

struct Outcome {
  End end = End::failed;
  std::filesystem::path path;  // the snapshot file, on success
  std::string error;
};

Outcome download_file(const Config& config, const std::string& repo_id, const std::string& revision,
                      const std::string& filename, const std::optional<std::string>& expected_sha256,
                      const Progress& progress, const CancelToken& token);

}  // namespace pravik::models::hub
