// Single-file download: resume point, response checks, streamed transfer with progress events,
// size check and SHA-256 verification. A resumed transfer appends only to a 206 whose
// Content-Range starts at the partial file's length; any other answer to a range request starts
// the file again from byte 0, so a partial file never receives bytes that do not continue it.
#include "app/models/file_download.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/models/digest.h"
#include "app/models/http.h"
#include "base/log.h"

namespace fs = std::filesystem;

namespace pravik::models {
namespace {

constexpr std::string_view kTarget = log::app_target<"managers::model::download">;
using Clock = std::chrono::steady_clock;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool visible_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{:g}", double(d.count()) / 1000.0);
}

std::optional<std::uint64_t> parse_content_range_start(std::string_view h) {
  if (h.substr(0, 5) != "bytes") return std::nullopt;
  h.remove_prefix(5);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
      s.remove_suffix(1);
    return s;
  };
  h = trim(h);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view num = trim(h.substr(0, dash));
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Status verify_sha256(const fs::path& partial, const std::optional<std::string>& sha256,
                     const std::string& model_id) {
  if (!sha256) {
    log::warn(kTarget, "No SHA-256 is known for model {}; the downloaded file is not verified.", model_id);
    return {};
  }
  auto actual = sha256_file(partial);
  if (!actual) {
    remove_quietly(partial);
    return make_error(
        fmt::format("Failed to verify download for model {}: {}. Please retry.", model_id, actual.message()));
  }
  if (*actual == *sha256) {
    log::info(kTarget, "SHA256 verified for model {}", model_id);
    return {};
  }
  log::warn(kTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *sha256, *actual);
  remove_quietly(partial);
  return make_error(
      fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
}

Status verify_download(const std::optional<std::string>& sha256, const std::string& model_id,
                       const fs::path& partial, const EventSink& events) {
  if (events) events(commands::page_event<commands::ev::ModelVerificationStarted>(model_id), "");
  Status result;
  try {
    // The caller waits for the hash whatever thread computes it, so it is computed here.
    result = verify_sha256(partial, sha256, model_id);
  } catch (const std::exception& e) {
    return make_error(std::string("SHA256 task panicked: ") + e.what());
  }
  if (!result) return result;
  if (events) events(commands::page_event<commands::ev::ModelVerificationCompleted>(model_id), "");
  return {};
}

namespace {

// One download of one file: what is asked for, where the partial file stands, and the request
// rounds that bring it to its whole length.
class FileTransfer {
 public:
  FileTransfer(const std::string& model_id, const std::string& url, const fs::path& partial,
               std::optional<std::uint64_t> expected_size, const std::optional<std::string>& expected_sha256,
               const CancelToken& token, const DownloadTimeouts& timeouts, const EventSink& events)
      : model_id_(model_id),
        url_(url),
        partial_(partial),
        expected_size_(expected_size),
        expected_sha256_(expected_sha256),
        token_(token),
        timeouts_(timeouts),
        events_(events) {}

  Result<DownloadOutcome> run() {
    if (partial_already_whole()) {
      log::info(kTarget, "Partial download of {} is already full-size; verifying", model_id_);
      return finish_verified();
    }
    if (offset_ > 0)
      log::info(kTarget, "Resuming download of {} from byte {}", model_id_, offset_);
    else
      log::info(kTarget, "Starting fresh download of {} from {}", model_id_, url_);
    // At most two requests: a range request, and a fresh one when the range answer was unusable.
    for (int round = 0; round < 2; ++round) {
      Round r;
      r.resuming = offset_ > 0;
      const http::Outcome out = request(r);
      if (r.restart) {
        offset_ = 0;
        continue;
      }
      return finish_round(r, out);
    }
    return make_error("the server did not continue the partial download");
  }

 private:
  // What one request learns and holds while it runs.
  struct Round {
    bool resuming = false;
    std::FILE* file = nullptr;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> failure;
    bool verify_partial = false;
    bool restart = false;
    bool close_failed = false;
    Clock::time_point last_report = Clock::now();
  };

  void emit_progress(std::uint64_t downloaded, std::uint64_t total) const {
    if (events_)
      events_(commands::page_event<commands::ev::ModelDownloadProgress>(
                  make_progress(model_id_, downloaded, total)),
              "");
  }

  Result<DownloadOutcome> finish_verified() const {
    auto v = verify_download(expected_sha256_, model_id_, partial_, events_);
    if (!v) return v.error();
    return DownloadOutcome::Completed;
  }

  // The resume point is the partial file's length; one longer than the expected size is dropped.
  bool partial_already_whole() {
    std::error_code ec;
    auto len = fs::file_size(partial_, ec);
    if (ec) return false;
    offset_ = len;
    if (!expected_size_) return false;
    if (len > *expected_size_) {
      remove_quietly(partial_);
      offset_ = 0;
      return false;
    }
    return len == *expected_size_ && len > 0;
  }

  http::Outcome request(Round& r) {
    http::Options opts;
    opts.connect_timeout = timeouts_.connect;
    opts.response_timeout = timeouts_.response;
    opts.stall_timeout = timeouts_.stall;
    if (r.resuming) opts.headers.push_back(fmt::format("Range: bytes={}-", offset_));
    auto out = http::get(
        url_, opts, &token_, [&](const http::Head& h) { return on_head(r, h); },
        [&](const char* data, std::size_t n) { return on_data(r, data, n); });
    if (r.file) r.close_failed = std::fclose(r.file) != 0;
    r.file = nullptr;
    return out;
  }

  bool on_head(Round& r, const http::Head& h) {
    if (r.resuming && !take_range_status(r, h)) return false;
    if (h.status < 200 || h.status > 299) {
      r.failure = "server returned HTTP " + http::status_text(h.status);
      return false;
    }
    if (r.resuming && !range_continues_partial(r, h)) return false;
    if (!take_declared_size(r, h)) return false;
    if (!open_partial(r)) return false;
    emit_progress(offset_, r.total.value_or(0));
    r.last_report = Clock::now();
    return true;
  }

  // A 416 ends the file before the resume point; a 200 ignored the range and starts again.
  bool take_range_status(Round& r, const http::Head& h) {
    if (h.status == 416) {
      if (expected_size_ || !expected_sha256_) {
        remove_quietly(partial_);
        r.failure = "server object ends before the expected size (HTTP 416)";
        return false;
      }
      r.verify_partial = true;  // the partial may already be whole; its hash decides
      return false;
    }
    if (h.status == 200) {
      log::info(kTarget, "The server ignored the range request for {}; downloading it from the start",
                model_id_);
      remove_quietly(partial_);
      offset_ = 0;
      r.resuming = false;
    }
    return true;
  }

  bool range_continues_partial(Round& r, const http::Head& h) {
    std::optional<std::uint64_t> start;
    if (h.status == 206) {
      auto cr = h.header("content-range");
      if (cr && visible_ascii(*cr)) start = parse_content_range_start(*cr);
    }
    if (h.status == 206 && start && *start == offset_) return true;
    log::warn(kTarget,
              "server returned HTTP {} with Content-Range starting at {}, expected {}; restarting the "
              "download "
              "of {} from the start",
              h.status, start ? fmt::format("Some({})", *start) : std::string("None"), offset_, model_id_);
    remove_quietly(partial_);
    r.restart = true;
    return false;
  }

  bool take_declared_size(Round& r, const http::Head& h) {
    auto declared = h.content_length();
    if (expected_size_ && declared && offset_ + *declared != *expected_size_) {
      // The server's object is not the file expected; what an earlier attempt kept of it is
      // not trusted either.
      remove_quietly(partial_);
      r.failure =
          fmt::format("server advertises {} bytes, expected {}", offset_ + *declared, *expected_size_);
      return false;
    }
    if (expected_size_)
      r.total = expected_size_;
    else if (declared)
      r.total = offset_ + *declared;
    return true;
  }

  bool open_partial(Round& r) {
    r.file = std::fopen(partial_.c_str(), r.resuming ? "r+b" : "wb");
    if (r.file && r.resuming && std::fseek(r.file, 0, SEEK_END) != 0) {
      std::fclose(r.file);
      r.file = nullptr;
    }
    if (!r.file) {
      r.failure = std::strerror(errno);
      return false;
    }
    return true;
  }

  bool on_data(Round& r, const char* data, std::size_t n) {
    if (r.total && offset_ + r.written + n > *r.total) {
      std::fclose(r.file);
      r.file = nullptr;
      remove_quietly(partial_);
      r.failure = fmt::format("server sent more than the expected {} bytes", *r.total);
      return false;
    }
    if (std::fwrite(data, 1, n, r.file) != n) {
      r.failure = std::strerror(errno);
      return false;
    }
    r.written += n;
    auto now = Clock::now();
    if (now >= r.last_report && now - r.last_report >= timeouts_.progress_interval) {
      emit_progress(offset_ + r.written, r.total.value_or(0));
      r.last_report = now;
    }
    return true;
  }

  Result<DownloadOutcome> finish_round(const Round& r, const http::Outcome& out) const {
    if (r.verify_partial) return finish_verified();
    if (r.failure) return make_error(*r.failure);
    switch (out.end) {
      case http::End::cancelled:
        return DownloadOutcome::Cancelled;
      case http::End::no_response:
        return make_error(
            fmt::format("no response within {}s from {}", seconds_text(timeouts_.response), url_));
      case http::End::stalled:
        return make_error(fmt::format("transfer stalled: no data for {}s", seconds_text(timeouts_.stall)));
      case http::End::failed:
        return make_error(out.error);
      case http::End::stopped:
        return make_error("the transfer was stopped");
      case http::End::done:
        break;
    }
    if (r.close_failed) return make_error(std::strerror(errno));
    emit_progress(offset_ + r.written, r.total.value_or(0));
    if (r.total) {
      std::error_code ec;
      auto len = fs::file_size(partial_, ec);
      if (ec) return make_error(ec.message());
      if (len != *r.total) {
        remove_quietly(partial_);
        return make_error(fmt::format("download incomplete: expected {} bytes, got {}", *r.total, len));
      }
    }
    return finish_verified();
  }

  const std::string& model_id_;
  const std::string& url_;
  const fs::path& partial_;
  std::optional<std::uint64_t> expected_size_;
  const std::optional<std::string>& expected_sha256_;
  const CancelToken& token_;
  const DownloadTimeouts& timeouts_;
  const EventSink& events_;
  std::uint64_t offset_ = 0;
};

}  // namespace

Result<DownloadOutcome> download_model_file(const std::string& model_id, const std::string& url,
                                            const fs::path& partial,
                                            std::optional<std::uint64_t> expected_size,
                                            const std::optional<std::string>& expected_sha256,
                                            const CancelToken& token, const DownloadTimeouts& timeouts,
                                            const EventSink& events) {
  return FileTransfer(model_id, url, partial, expected_size, expected_sha256, token, timeouts, events).run();
}

}  // namespace pravik::models
