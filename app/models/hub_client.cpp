// Hub client: metadata request, ranged transfer into blobs/<hash>.sync.part, verification and the
// cache entries. A parallel attempt that fails keeps only the bytes contiguous from the start of
// the partial blob, so a later single-stream attempt can resume it.
#include "app/models/hub_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/models/digest.h"
#include "app/models/file_download.h"
#include "app/models/http.h"
#include "base/tracked_threads.h"

namespace fs = std::filesystem;

namespace pravik::models::hub {
namespace {

// Hex digits of the hashes the hub reports: the SHA-256 of an LFS file, and the SHA-1 of a git
// blob (which is also the length of a commit hash).
constexpr std::size_t kSha256HexDigits = 64;
constexpr std::size_t kSha1HexDigits = 40;
// Next to blobs/<hash>: the lock held while the blob is written, and the partial blob a later
// attempt resumes. The set-up's clean-up of abandoned transfers looks for these names too.
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kPartialSuffix = ".sync.part";
// Mode of the lock and the partial blob before the umask: the usual one of a user's data files,
// which the other programs sharing the cache can read.
constexpr mode_t kCacheFileMode = 0644;
// How often the parallel transfer looks at the caller's token: a cancel stops its streams within
// this, and the check costs nothing beside the transfer.
constexpr std::chrono::milliseconds kCancelPollInterval{50};
// A download with more streams than this is split into parallel ranges.
constexpr std::size_t kOneStream = 1;
// The status of an answer that honours a range request.
constexpr long kPartialContent = 206;

// 2xx: the answer is the file (or its head).
bool successful(long status) {
  return status >= 200 && status < 300;
}
// 3xx: the file lives elsewhere; the hub points at its file server.
bool redirection(long status) {
  return status >= 300 && status < 400;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string url_encode_path(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (name_char(char(c)) || c == '/' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string clean_etag(std::string e) {
  if (e.rfind("W/", 0) == 0) e = e.substr(2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

std::optional<std::uint64_t> parse_u64(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

Outcome failed(std::string e) {
  return Outcome{End::failed, {}, std::move(e)};
}

// Holds an exclusive lock on blobs/<hash>.lock for the transfer, so two programs (or two
// downloads) never write one partial blob at once.
class BlobLock {
 public:
  explicit BlobLock(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, kCacheFileMode);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BlobLock() {
    if (fd_ >= 0) {
      if (remove_) {
        std::error_code ec;
        fs::remove(path_, ec);
      }
      ::close(fd_);
    }
  }
  bool held() const { return fd_ >= 0; }
  void remove_on_release() { remove_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool remove_ = false;
};

// One stream of the parallel transfer and how it ended.
struct Chunk {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // exclusive
  std::atomic<std::uint64_t> written{0};
  http::Outcome outcome;
  std::string failure;
};

}  // namespace

std::optional<fs::path> cache_root() {
  if (const char* h = std::getenv("HF_HOME"); h && *h) return fs::path(h) / "hub";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".cache" / "huggingface" / "hub";
  return std::nullopt;
}

std::string endpoint_from_env() {
  if (const char* e = std::getenv("HF_ENDPOINT"); e && *e) {
    std::string s(e);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return kDefaultEndpoint;
}

fs::path repo_folder(const fs::path& root, const std::string& repo_id) {
  std::string name = "models--";
  for (std::size_t i = 0; i < repo_id.size(); ++i) {
    if (repo_id[i] == '/')
      name += "--";
    else
      name += repo_id[i];
  }
  return root / name;
}

bool valid_repo_id(const std::string& repo_id) {
  auto parts = split(repo_id, '/');
  if (parts.size() != 2) return false;
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == ".." || p.size() > 96) return false;
    for (char c : p)
      if (!name_char(c)) return false;
  }
  return true;
}

bool valid_repo_file(const std::string& filename) {
  if (filename.empty() || filename.front() == '/' || filename.find('\\') != std::string::npos) return false;
  for (const auto& p : split(filename, '/')) {
    if (p.empty() || p == "." || p == "..") return false;
    for (unsigned char c : p)
      if (c < 32 || c == 127) return false;
  }
  return true;
}

bool valid_revision(const std::string& revision) {
  return valid_repo_file(revision);
}

bool valid_commit(const std::string& commit) {
  return is_lower_hex(commit, kSha1HexDigits);
}

namespace {

// What the metadata request says of one file: where its bytes are and how to prove them.
struct ResolvedFile {
  std::string commit;
  std::string etag;       // the content hash, which also names the blob
  bool lfs_hash = false;  // etag is the SHA-256 of the content
  bool git_hash = false;  // etag is the git blob SHA-1 of the content
  std::optional<std::uint64_t> size;
  std::string file_url;  // the resolve address, or where the hub redirects it
};

// The cache entries of one file.
struct CacheEntry {
  fs::path repo_dir;
  fs::path blobs;
  fs::path blob;
  fs::path lock;
  fs::path part;
  fs::path snapshot;
};

// A phase's verdict: the outcome that ends the download, or nothing to go on with the next phase.
using EarlyEnd = std::optional<Outcome>;

Outcome cancelled() {
  return Outcome{End::cancelled, {}, {}};
}

std::string no_response_error(const Config& config, const std::string& url) {
  return fmt::format("no response within {}s from {}", seconds_text(config.timeouts.response), url);
}

std::string stall_error(const Config& config) {
  return fmt::format("transfer stalled: no data for {}s", seconds_text(config.timeouts.stall));
}

http::Options transfer_options(const Config& config) {
  http::Options opts;
  opts.connect_timeout = config.timeouts.connect;
  opts.response_timeout = config.timeouts.response;
  opts.stall_timeout = config.timeouts.stall;
  return opts;
}

// Resolve: a HEAD request that does not follow the redirect, because the commit, the content hash
// and the size are headers of the hub's own answer, not of the file server it points to.
EarlyEnd resolve_file(const Config& config, const std::string& repo_id, const std::string& revision,
                      const std::string& filename, const std::optional<std::string>& expected_sha256,
                      const CancelToken& token, ResolvedFile& file) {
  const std::string resolve_url = fmt::format("{}/{}/resolve/{}/{}", config.endpoint, repo_id,
                                              url_encode_path(revision), url_encode_path(filename));
  http::Options meta_opts = transfer_options(config);
  meta_opts.head_only = true;
  meta_opts.follow_redirects = false;
  http::Head meta;
  auto mo = http::get(resolve_url, meta_opts, &token,
                      [&](const http::Head& h) {
                        meta = h;
                        return true;
                      },
                      {});
  if (mo.end == http::End::cancelled) return cancelled();
  if (mo.end == http::End::no_response) return failed(no_response_error(config, resolve_url));
  if (mo.end != http::End::done) return failed(mo.error.empty() ? "the hub request failed" : mo.error);
  if (!successful(meta.status) && !redirection(meta.status))
    return failed(fmt::format("the hub answered HTTP {} for {} at {}", http::status_text(meta.status),
                              filename, revision));

  file.commit = meta.header("x-repo-commit").value_or("");
  if (!valid_commit(file.commit))
    return failed(fmt::format("the hub did not name the commit of {}@{}", repo_id, revision));
  file.etag = clean_etag(meta.header("x-linked-etag").value_or(meta.header("etag").value_or("")));
  file.lfs_hash = is_lower_hex(file.etag, kSha256HexDigits);
  file.git_hash = is_lower_hex(file.etag, kSha1HexDigits);
  if (!file.lfs_hash && !file.git_hash)
    return failed(fmt::format(
        "the hub reported no content hash for {}; an unverifiable file is not downloaded", filename));
  if (file.lfs_hash && expected_sha256 && *expected_sha256 != file.etag)
    return failed(fmt::format("the hub's hash of {} differs from the catalogue's", filename));
  file.size = parse_u64(meta.header("x-linked-size"));
  // Only a direct answer's length is the file's; a redirect's body is the redirect page.
  if (!file.size && successful(meta.status)) file.size = meta.content_length();
  file.file_url = resolve_url;
  if (redirection(meta.status)) {
    if (auto loc = meta.header("location"))
      file.file_url = loc->rfind("/", 0) == 0 ? origin_of(config.endpoint) + *loc : *loc;
  }
  return std::nullopt;
}

CacheEntry cache_entry(const fs::path& cache_root, const std::string& repo_id, const std::string& filename,
                       const ResolvedFile& file) {
  CacheEntry entry;
  entry.repo_dir = repo_folder(cache_root, repo_id);
  entry.blobs = entry.repo_dir / "blobs";
  entry.blob = entry.blobs / file.etag;
  entry.lock = entry.blobs / (file.etag + kLockSuffix);
  entry.part = entry.blobs / (file.etag + kPartialSuffix);
  entry.snapshot = entry.repo_dir / "snapshots" / file.commit / fs::path(filename);
  return entry;
}

// Resume point: the length of an earlier partial blob; one longer than the file cannot be a prefix
// of it and is emptied.
std::uint64_t resume_point(const fs::path& part, const std::optional<std::uint64_t>& size) {
  std::error_code ec;
  std::uint64_t have = 0;
  if (auto len = fs::file_size(part, ec); !ec) have = len;
  if (size && have > *size) {
    fs::resize_file(part, 0, ec);
    have = 0;
  }
  return have;
}

// Splits [have, size) into one range per stream, of equal length but for the last, which also
// takes the remainder of the division.
std::vector<std::unique_ptr<Chunk>> plan_ranges(std::uint64_t have, std::uint64_t size, std::size_t streams) {
  std::vector<std::unique_ptr<Chunk>> chunks;
  const std::uint64_t step = (size - have) / streams;
  for (std::size_t i = 0; i < streams; ++i) {
    auto c = std::make_unique<Chunk>();
    c->begin = have + step * i;
    c->end = i + 1 == streams ? size : have + step * (i + 1);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// One stream of the parallel transfer: fetches its closed range and writes it at its offset in the
// partial blob. A stream that ends short cancels the group, since the transfer has failed anyway.
void fetch_range(Chunk& c, const std::string& url, const http::Options& opts, int fd, CancelToken& group,
                 const Progress& progress) {
  http::Options o = opts;
  o.headers.push_back(fmt::format("Range: bytes={}-{}", c.begin, c.end - 1));
  std::uint64_t pos = c.begin;
  c.outcome = http::get(
      url, o, &group,
      [&](const http::Head& h) {
        auto cr = h.header("content-range");
        auto start = cr ? parse_content_range_start(*cr) : std::nullopt;
        if (h.status != kPartialContent || !start || *start != c.begin) {
          c.failure = fmt::format("the file server did not honour a range request (HTTP {})", h.status);
          return false;
        }
        return true;
      },
      [&](const char* d, std::size_t n) {
        if (pos + n > c.end) {
          c.failure = "the file server sent more than the requested range";
          return false;
        }
        std::size_t done = 0;
        while (done < n) {
          ssize_t w = ::pwrite(fd, d + done, n - done, off_t(pos + done));
          if (w < 0) {
            if (errno == EINTR) continue;
            c.failure = std::strerror(errno);
            return false;
          }
          done += std::size_t(w);
        }
        pos += n;
        c.written.fetch_add(n);
        if (progress.update) progress.update(n);
        return true;
      });
  if (c.outcome.end != http::End::done || !c.failure.empty() || pos != c.end) group.cancel();
}

bool range_complete(const Chunk& c) {
  return c.outcome.end == http::End::done && c.failure.empty() && c.written.load() == c.end - c.begin;
}

// Why an incomplete range ended; empty when it was only stopped along with the others.
std::string range_failure(const Chunk& c, const Config& config, const std::string& url) {
  if (!c.failure.empty()) return c.failure;
  switch (c.outcome.end) {
    case http::End::failed:
      return c.outcome.error;
    case http::End::stalled:
      return stall_error(config);
    case http::End::no_response:
      return no_response_error(config, url);
    case http::End::done:
      return "the file server ended a range early";
    case http::End::cancelled:
    case http::End::stopped:
      break;
  }
  return {};
}

// Ranged transfer: the rest of the file in one closed range per stream at once, written in place.
// When a range fails, only the bytes contiguous from the start are kept, so the next attempt can
// resume them with a single stream.
EarlyEnd transfer_ranges(const Config& config, const ResolvedFile& file, const fs::path& part,
                         std::uint64_t have, const Progress& progress, const CancelToken& token) {
  int fd = ::open(part.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, kCacheFileMode);
  if (fd < 0) return failed(std::strerror(errno));
  auto group = CancelToken::create();
  auto chunks = plan_ranges(have, *file.size, config.streams);
  // The caller's token is not a parent of the group, so a watcher carries its cancellation over.
  std::atomic<bool> parent_watch{true};
  std::optional<std::thread> watcher = try_start_thread("the download's cancel", [&] {
    while (parent_watch.load()) {
      if (token.is_cancelled()) {
        group->cancel();
        return;
      }
      if (group->wait_for(kCancelPollInterval)) return;
    }
  });
  if (!watcher) {
    ::close(fd);
    return failed("the system refused a thread for the download");
  }
  const http::Options opts = transfer_options(config);
  std::vector<std::thread> workers;
  for (auto& cp : chunks) {
    auto fetch = [&, c = cp.get()] { fetch_range(*c, file.file_url, opts, fd, *group, progress); };
    // A range the system gives no thread for is fetched here, after the others have started.
    if (auto w = try_start_thread("a download range", fetch))
      workers.push_back(std::move(*w));
    else
      fetch();
  }
  for (auto& w : workers) w.join();
  parent_watch.store(false);
  group->cancel();
  watcher->join();

  bool all = true;
  std::uint64_t prefix = have;
  bool contiguous = true;
  std::string first_error;
  for (auto& c : chunks) {
    const bool complete = range_complete(*c);
    if (!complete) {
      all = false;
      if (first_error.empty()) first_error = range_failure(*c, config, file.file_url);
    }
    if (contiguous) {
      prefix += c->written.load();
      if (!complete) contiguous = false;
    }
  }
  if (!all) {
    std::error_code ec;
    if (::ftruncate(fd, off_t(prefix)) != 0) {
      ::close(fd);
      fs::remove(part, ec);
    } else {
      ::close(fd);
    }
    if (token.is_cancelled()) return cancelled();
    return failed(first_error.empty() ? "the transfer was interrupted" : first_error);
  }
  ::close(fd);
  return std::nullopt;
}

// Single transfer: one GET for the rest of the file, an open-ended range when a partial blob is
// there. An answer that does not continue the partial blob writes the whole file anew.
EarlyEnd transfer_single(const Config& config, const ResolvedFile& file, const fs::path& part,
                         std::uint64_t have, const Progress& progress, const CancelToken& token) {
  const std::optional<std::uint64_t>& size = file.size;
  std::FILE* out_file = nullptr;
  std::string failure;
  bool overflow = false;
  bool resuming = have > 0;
  http::Options o = transfer_options(config);
  if (resuming) o.headers.push_back(fmt::format("Range: bytes={}-", have));
  auto out = http::get(
      file.file_url, o, &token,
      [&](const http::Head& h) {
        if (!successful(h.status)) {
          failure = fmt::format("the file server answered HTTP {}", http::status_text(h.status));
          return false;
        }
        if (resuming) {
          auto cr = h.header("content-range");
          auto start = cr ? parse_content_range_start(*cr) : std::nullopt;
          if (h.status != kPartialContent || !start || *start != have) {
            resuming = false;  // not a continuation: write the whole file anew
            have = 0;
            if (progress.start) progress.start(size.value_or(kUnknownSize));
          }
        }
        out_file = std::fopen(part.c_str(), resuming ? "ab" : "wb");
        if (!out_file) {
          failure = std::strerror(errno);
          return false;
        }
        return true;
      },
      [&](const char* d, std::size_t n) {
        if (size && have + n > *size) {
          failure = fmt::format("the file server sent more than the expected {} bytes", *size);
          overflow = true;
          return false;
        }
        if (std::fwrite(d, 1, n, out_file) != n) {
          failure = std::strerror(errno);
          return false;
        }
        have += n;
        if (progress.update) progress.update(n);
        return true;
      });
  if (out_file) std::fclose(out_file);
  if (!failure.empty()) {
    std::error_code ec;
    if (overflow) fs::remove(part, ec);
    return failed(failure);
  }
  switch (out.end) {
    case http::End::cancelled:
      return cancelled();
    case http::End::stalled:
      return failed(stall_error(config));
    case http::End::no_response:
      return failed(no_response_error(config, file.file_url));
    case http::End::failed:
      return failed(out.error);
    case http::End::stopped:
      return failed("the transfer was stopped");
    case http::End::done:
      break;
  }
  return std::nullopt;
}

// Verify: the whole partial blob must have the announced size and the hub's hash (and the
// catalogue's, when known) before it enters the cache; one that does not is deleted.
EarlyEnd verify_blob(const fs::path& part, const ResolvedFile& file, const std::string& filename,
                     const std::optional<std::string>& expected_sha256) {
  std::error_code ec;
  auto len = fs::file_size(part, ec);
  if (ec) return failed(ec.message());
  if (file.size && len != *file.size) {
    fs::remove(part, ec);
    return failed(fmt::format("download incomplete: expected {} bytes, got {}", *file.size, len));
  }
  auto corrupt = [&]() {
    fs::remove(part, ec);
    return failed(
        fmt::format("Download verification failed for {}: file is corrupt. Please retry.", filename));
  };
  if (file.lfs_hash || expected_sha256) {
    auto h = sha256_file(part);
    if (!h) return failed(h.message());
    if (file.lfs_hash && *h != file.etag) return corrupt();
    if (expected_sha256 && *h != *expected_sha256) return corrupt();
  }
  if (file.git_hash) {
    auto h = git_blob_sha1_file(part);
    if (!h) return failed(h.message());
    if (*h != file.etag) return corrupt();
  }
  return std::nullopt;
}

// Moves the verified partial blob to blobs/<hash>, where the cache looks for it.
EarlyEnd store_blob(const CacheEntry& entry) {
  std::error_code ec;
  fs::rename(entry.part, entry.blob, ec);
  if (ec) return failed(fmt::format("could not move the blob into place: {}", ec.message()));
  return std::nullopt;
}

// Link: snapshots/<commit>/<file> becomes a relative link to the blob (the cache stays valid when
// moved), and refs/<revision> names the commit when the revision is a branch or tag, so a later
// lookup by that revision finds the snapshot.
Outcome link_snapshot(const CacheEntry& entry, const std::string& filename, const std::string& revision,
                      const ResolvedFile& file, const Progress& progress) {
  const fs::path& snapshot = entry.snapshot;
  std::error_code e;
  fs::create_directories(snapshot.parent_path(), e);
  if (e) return failed(fmt::format("could not create {}: {}", snapshot.parent_path().string(), e.message()));
  // From snapshots/<commit>/ up to the repository folder, and one step more per folder in the name.
  fs::path target = "../..";
  for (char c : filename)
    if (c == '/') target /= "..";
  target = target / "blobs" / file.etag;
  if (fs::is_symlink(fs::symlink_status(snapshot, e)) || fs::exists(snapshot, e)) fs::remove(snapshot, e);
  fs::create_symlink(target, snapshot, e);
  if (e) return failed(fmt::format("could not link {}: {}", snapshot.string(), e.message()));
  if (revision != file.commit) {
    const fs::path ref = entry.repo_dir / "refs" / fs::path(revision);
    fs::create_directories(ref.parent_path(), e);
    const fs::path tmp = ref.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << file.commit;
      if (!out) return failed(fmt::format("could not write {}", ref.string()));
    }
    fs::rename(tmp, ref, e);
    if (e) return failed(fmt::format("could not write {}: {}", ref.string(), e.message()));
  }
  if (progress.finish) progress.finish();
  return Outcome{End::ok, snapshot, {}};
}

}  // namespace

Outcome download_file(const Config& config, const std::string& repo_id, const std::string& revision,
                      const std::string& filename, const std::optional<std::string>& expected_sha256,
                      const Progress& progress, const CancelToken& token) {
  if (!valid_repo_id(repo_id)) return failed(fmt::format("invalid repository id {:?}", repo_id));
  if (!valid_revision(revision)) return failed(fmt::format("invalid revision {:?}", revision));
  if (!valid_repo_file(filename)) return failed(fmt::format("invalid file name {:?}", filename));
  if (token.is_cancelled()) return cancelled();

  ResolvedFile file;
  if (auto end = resolve_file(config, repo_id, revision, filename, expected_sha256, token, file)) return *end;
  const CacheEntry entry = cache_entry(config.cache_root, repo_id, filename, file);
  std::error_code ec;
  fs::create_directories(entry.blobs, ec);
  if (ec) return failed(fmt::format("could not create {}: {}", entry.blobs.string(), ec.message()));
  if (fs::is_regular_file(entry.blob, ec)) {
    if (progress.start) progress.start(file.size.value_or(kUnknownSize));
    return link_snapshot(entry, filename, revision, file, progress);
  }

  BlobLock lock(entry.lock);
  if (!lock.held()) return failed(fmt::format("another download of {} is writing to the cache", filename));
  const std::uint64_t have = resume_point(entry.part, file.size);
  if (progress.start) progress.start(file.size.value_or(kUnknownSize));
  if (have > 0 && progress.update) progress.update(have);
  if (token.is_cancelled()) return cancelled();

  // Parallel ranges need a known size and at least a byte per stream; a partial blob of the full
  // size needs no transfer at all, only the verification.
  const std::uint64_t remaining = file.size ? *file.size - have : 0;
  if (file.size && remaining > 0 && config.streams > kOneStream && remaining >= config.streams) {
    if (auto end = transfer_ranges(config, file, entry.part, have, progress, token)) return *end;
  } else if (!file.size || remaining > 0) {
    if (auto end = transfer_single(config, file, entry.part, have, progress, token)) return *end;
  }
  if (auto end = verify_blob(entry.part, file, filename, expected_sha256)) return *end;
  if (auto end = store_blob(entry)) return *end;
  lock.remove_on_release();
  return link_snapshot(entry, filename, revision, file, progress);
}

}  // namespace pravik::models::hub
