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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/models/digest.h"
#include "app/models/file_download.h"
#include "app/models/http.h"

namespace fs = std::filesystem;

namespace pravik::models::hub {
namespace {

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
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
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
  return is_lower_hex(commit, 40);
}

Outcome download_file(const Config& config, const std::string& repo_id, const std::string& revision,
                      const std::string& filename, const std::optional<std::string>& expected_sha256,
                      const Progress& progress, const CancelToken& token) {
  if (!valid_repo_id(repo_id)) return failed(fmt::format("invalid repository id {:?}", repo_id));
  if (!valid_revision(revision)) return failed(fmt::format("invalid revision {:?}", revision));
  if (!valid_repo_file(filename)) return failed(fmt::format("invalid file name {:?}", filename));
  if (token.is_cancelled()) return Outcome{End::cancelled, {}, {}};

  const std::string resolve_url = fmt::format("{}/{}/resolve/{}/{}", config.endpoint, repo_id,
                                              url_encode_path(revision), url_encode_path(filename));
  // 1. Metadata: the commit, the content hash and the size, without following the redirect.
  http::Options meta_opts;
  meta_opts.connect_timeout = config.timeouts.connect;
  meta_opts.response_timeout = config.timeouts.response;
  meta_opts.stall_timeout = config.timeouts.stall;
  meta_opts.head_only = true;
  meta_opts.follow_redirects = false;
  http::Head meta;
  auto mo = http::get(resolve_url, meta_opts, &token,
                      [&](const http::Head& h) {
                        meta = h;
                        return true;
                      },
                      {});
  if (mo.end == http::End::cancelled) return Outcome{End::cancelled, {}, {}};
  if (mo.end == http::End::no_response)
    return failed(
        fmt::format("no response within {}s from {}", seconds_text(config.timeouts.response), resolve_url));
  if (mo.end != http::End::done) return failed(mo.error.empty() ? "the hub request failed" : mo.error);
  if (meta.status >= 400 || meta.status < 200)
    return failed(fmt::format("the hub answered HTTP {} for {} at {}", http::status_text(meta.status),
                              filename, revision));

  const std::string commit = meta.header("x-repo-commit").value_or("");
  if (!valid_commit(commit))
    return failed(fmt::format("the hub did not name the commit of {}@{}", repo_id, revision));
  std::string etag = clean_etag(meta.header("x-linked-etag").value_or(meta.header("etag").value_or("")));
  const bool lfs_hash = is_lower_hex(etag, 64);
  const bool git_hash = is_lower_hex(etag, 40);
  if (!lfs_hash && !git_hash)
    return failed(fmt::format(
        "the hub reported no content hash for {}; an unverifiable file is not downloaded", filename));
  if (lfs_hash && expected_sha256 && *expected_sha256 != etag)
    return failed(fmt::format("the hub's hash of {} differs from the catalogue's", filename));
  std::optional<std::uint64_t> size = parse_u64(meta.header("x-linked-size"));
  if (!size && meta.status < 300) size = meta.content_length();
  std::string file_url = resolve_url;
  if (meta.status >= 300 && meta.status < 400) {
    if (auto loc = meta.header("location"))
      file_url = loc->rfind("/", 0) == 0 ? origin_of(config.endpoint) + *loc : *loc;
  }

  const fs::path repo_dir = repo_folder(config.cache_root, repo_id);
  const fs::path blobs = repo_dir / "blobs";
  const fs::path blob = blobs / etag;
  const fs::path snapshot = repo_dir / "snapshots" / commit / fs::path(filename);
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return failed(fmt::format("could not create {}: {}", blobs.string(), ec.message()));

  auto link_into_place = [&]() -> Outcome {
    std::error_code e;
    fs::create_directories(snapshot.parent_path(), e);
    if (e)
      return failed(fmt::format("could not create {}: {}", snapshot.parent_path().string(), e.message()));
    fs::path target = "../..";
    for (char c : filename)
      if (c == '/') target /= "..";
    target = target / "blobs" / etag;
    if (fs::is_symlink(fs::symlink_status(snapshot, e)) || fs::exists(snapshot, e)) fs::remove(snapshot, e);
    fs::create_symlink(target, snapshot, e);
    if (e) return failed(fmt::format("could not link {}: {}", snapshot.string(), e.message()));
    if (revision != commit) {
      const fs::path ref = repo_dir / "refs" / fs::path(revision);
      fs::create_directories(ref.parent_path(), e);
      const fs::path tmp = ref.string() + ".tmp";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << commit;
        if (!out) return failed(fmt::format("could not write {}", ref.string()));
      }
      fs::rename(tmp, ref, e);
      if (e) return failed(fmt::format("could not write {}: {}", ref.string(), e.message()));
    }
    if (progress.finish) progress.finish();
    return Outcome{End::ok, snapshot, {}};
  };

  if (fs::is_regular_file(blob, ec)) {
    if (progress.start) progress.start(size.value_or(0));
    return link_into_place();
  }

  BlobLock lock(blobs / (etag + ".lock"));
  if (!lock.held()) return failed(fmt::format("another download of {} is writing to the cache", filename));
  const fs::path part = blobs / (etag + ".sync.part");
  std::uint64_t have = 0;
  if (auto len = fs::file_size(part, ec); !ec) have = len;
  if (size && have > *size) {
    fs::resize_file(part, 0, ec);
    have = 0;
  }
  if (progress.start) progress.start(size.value_or(0));
  if (have > 0 && progress.update) progress.update(have);
  if (token.is_cancelled()) return Outcome{End::cancelled, {}, {}};

  http::Options opts;
  opts.connect_timeout = config.timeouts.connect;
  opts.response_timeout = config.timeouts.response;
  opts.stall_timeout = config.timeouts.stall;

  const std::uint64_t remaining = size ? *size - have : 0;
  if (size && remaining > 0 && config.streams > 1 && remaining >= config.streams) {
    // Parallel ranges written in place; on failure only the contiguous prefix is kept.
    int fd = ::open(part.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return failed(std::strerror(errno));
    auto group = CancelToken::create();
    std::vector<std::unique_ptr<Chunk>> chunks;
    const std::uint64_t step = remaining / config.streams;
    for (std::size_t i = 0; i < config.streams; ++i) {
      auto c = std::make_unique<Chunk>();
      c->begin = have + step * i;
      c->end = i + 1 == config.streams ? *size : have + step * (i + 1);
      chunks.push_back(std::move(c));
    }
    std::atomic<bool> parent_watch{true};
    std::thread watcher([&] {
      while (parent_watch.load()) {
        if (token.is_cancelled()) {
          group->cancel();
          return;
        }
        if (group->wait_for(std::chrono::milliseconds(50))) return;
      }
    });
    std::vector<std::thread> workers;
    for (auto& cp : chunks) {
      workers.emplace_back([&, c = cp.get()] {
        http::Options o = opts;
        o.headers.push_back(fmt::format("Range: bytes={}-{}", c->begin, c->end - 1));
        std::uint64_t pos = c->begin;
        c->outcome = http::get(
            file_url, o, group.get(),
            [&](const http::Head& h) {
              auto cr = h.header("content-range");
              auto start = cr ? parse_content_range_start(*cr) : std::nullopt;
              if (h.status != 206 || !start || *start != c->begin) {
                c->failure =
                    fmt::format("the file server did not honour a range request (HTTP {})", h.status);
                return false;
              }
              return true;
            },
            [&](const char* d, std::size_t n) {
              if (pos + n > c->end) {
                c->failure = "the file server sent more than the requested range";
                return false;
              }
              std::size_t done = 0;
              while (done < n) {
                ssize_t w = ::pwrite(fd, d + done, n - done, off_t(pos + done));
                if (w < 0) {
                  if (errno == EINTR) continue;
                  c->failure = std::strerror(errno);
                  return false;
                }
                done += std::size_t(w);
              }
              pos += n;
              c->written.fetch_add(n);
              if (progress.update) progress.update(n);
              return true;
            });
        if (c->outcome.end != http::End::done || !c->failure.empty() || pos != c->end) group->cancel();
      });
    }
    for (auto& w : workers) w.join();
    parent_watch.store(false);
    group->cancel();
    watcher.join();
    bool all = true;
    std::uint64_t prefix = have;
    bool contiguous = true;
    std::string first_error;
    for (auto& c : chunks) {
      bool complete =
          c->outcome.end == http::End::done && c->failure.empty() && c->written.load() == c->end - c->begin;
      if (!complete) {
        all = false;
        if (first_error.empty()) {
          if (!c->failure.empty())
            first_error = c->failure;
          else if (c->outcome.end == http::End::failed)
            first_error = c->outcome.error;
          else if (c->outcome.end == http::End::stalled)
            first_error =
                fmt::format("transfer stalled: no data for {}s", seconds_text(config.timeouts.stall));
          else if (c->outcome.end == http::End::no_response)
            first_error = fmt::format("no response within {}s from {}",
                                      seconds_text(config.timeouts.response), file_url);
          else if (c->outcome.end == http::End::done)
            first_error = "the file server ended a range early";
        }
      }
      if (contiguous) {
        prefix += c->written.load();
        if (!complete) contiguous = false;
      }
    }
    if (!all) {
      if (::ftruncate(fd, off_t(prefix)) != 0) {
        ::close(fd);
        fs::remove(part, ec);
      } else {
        ::close(fd);
      }
      if (token.is_cancelled()) return Outcome{End::cancelled, {}, {}};
      return failed(first_error.empty() ? "the transfer was interrupted" : first_error);
    }
    ::close(fd);
  } else if (!size || remaining > 0) {
    std::FILE* file = nullptr;
    std::string failure;
    bool overflow = false;
    bool resuming = have > 0;
    http::Options o = opts;
    if (resuming) o.headers.push_back(fmt::format("Range: bytes={}-", have));
    auto out = http::get(
        file_url, o, &token,
        [&](const http::Head& h) {
          if (h.status < 200 || h.status > 299) {
            failure = fmt::format("the file server answered HTTP {}", http::status_text(h.status));
            return false;
          }
          if (resuming) {
            auto cr = h.header("content-range");
            auto start = cr ? parse_content_range_start(*cr) : std::nullopt;
            if (h.status != 206 || !start || *start != have) {
              resuming = false;  // not a continuation: write the whole file anew
              have = 0;
              if (progress.start) progress.start(size.value_or(0));
            }
          }
          file = std::fopen(part.c_str(), resuming ? "ab" : "wb");
          if (!file) {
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
          if (std::fwrite(d, 1, n, file) != n) {
            failure = std::strerror(errno);
            return false;
          }
          have += n;
          if (progress.update) progress.update(n);
          return true;
        });
    if (file) std::fclose(file);
    if (!failure.empty()) {
      if (overflow) fs::remove(part, ec);
      return failed(failure);
    }
    switch (out.end) {
      case http::End::cancelled:
        return Outcome{End::cancelled, {}, {}};
      case http::End::stalled:
        return failed(fmt::format("transfer stalled: no data for {}s", seconds_text(config.timeouts.stall)));
      case http::End::no_response:
        return failed(
            fmt::format("no response within {}s from {}", seconds_text(config.timeouts.response), file_url));
      case http::End::failed:
        return failed(out.error);
      case http::End::stopped:
        return failed("the transfer was stopped");
      case http::End::done:
        break;
    }
  }

  // 2. Verify the whole blob before it enters the cache.
  auto len = fs::file_size(part, ec);
  if (ec) return failed(ec.message());
  if (size && len != *size) {
    fs::remove(part, ec);
    return failed(fmt::format("download incomplete: expected {} bytes, got {}", *size, len));
  }
  auto corrupt = [&]() {
    fs::remove(part, ec);
    return failed(
        fmt::format("Download verification failed for {}: file is corrupt. Please retry.", filename));
  };
  if (lfs_hash || expected_sha256) {
    auto h = sha256_file(part);
    if (!h) return failed(h.message());
    if (lfs_hash && *h != etag) return corrupt();
    if (expected_sha256 && *h != *expected_sha256) return corrupt();
  }
  if (git_hash) {
    auto h = git_blob_sha1_file(part);
    if (!h) return failed(h.message());
    if (*h != etag) return corrupt();
  }
  fs::rename(part, blob, ec);
  if (ec) return failed(fmt::format("could not move the blob into place: {}", ec.message()));
  lock.remove_on_release();
  return link_into_place();
}

}  // namespace pravik::models::hub
