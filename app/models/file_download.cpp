// Single-file download: resume point, response checks, streamed transfer with progress events,
// size check and SHA-256 verification. A resumed transfer appends only to a 206 whose
// Content-Range starts at the partial file's length; any other answer to a range request starts
// the file again from byte 0, so a partial file never receives bytes that do not continue it.
#include "app/models/file_download.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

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
  if (events) events("model-verification-started", nlohmann::ordered_json(model_id), "");
  Status result;
  try {
    // Hashing a multi-gigabyte file takes a while; it runs on a worker of its own.
    auto task = std::async(std::launch::async,
                           [p = partial, s = sha256, id = model_id] { return verify_sha256(p, s, id); });
    result = task.get();
  } catch (const std::exception& e) {
    return make_error(std::string("SHA256 task panicked: ") + e.what());
  }
  if (!result) return result;
  if (events) events("model-verification-completed", nlohmann::ordered_json(model_id), "");
  return {};
}

Result<DownloadOutcome> download_model_file(const std::string& model_id, const std::string& url,
                                            const fs::path& partial,
                                            std::optional<std::uint64_t> expected_size,
                                            const std::optional<std::string>& expected_sha256,
                                            const CancelToken& token, const DownloadTimeouts& timeouts,
                                            const EventSink& events) {
  auto emit_progress = [&](std::uint64_t downloaded, std::uint64_t total) {
    if (events) events("model-download-progress", to_json(make_progress(model_id, downloaded, total)), "");
  };
  auto finish_verified = [&]() -> Result<DownloadOutcome> {
    auto v = verify_download(expected_sha256, model_id, partial, events);
    if (!v) return v.error();
    return DownloadOutcome::Completed;
  };

  std::uint64_t offset = 0;
  {
    std::error_code ec;
    auto len = fs::file_size(partial, ec);
    if (!ec) offset = len;
    if (!ec && expected_size) {
      if (len > *expected_size) {
        remove_quietly(partial);
        offset = 0;
      } else if (len == *expected_size && len > 0) {
        log::info(kTarget, "Partial download of {} is already full-size; verifying", model_id);
        return finish_verified();
      }
    }
  }
  if (offset > 0)
    log::info(kTarget, "Resuming download of {} from byte {}", model_id, offset);
  else
    log::info(kTarget, "Starting fresh download of {} from {}", model_id, url);

  // At most two requests: a range request, and a fresh one when the range answer was unusable.
  for (int round = 0; round < 2; ++round) {
    bool resuming = offset > 0;
    std::FILE* file = nullptr;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> failure;
    bool verify_partial = false;
    bool restart = false;
    Clock::time_point last_report = Clock::now();

    auto on_head = [&](const http::Head& h) -> bool {
      if (resuming) {
        if (h.status == 416) {
          if (expected_size || !expected_sha256) {
            remove_quietly(partial);
            failure = "server object ends before the expected size (HTTP 416)";
            return false;
          }
          verify_partial = true;  // the partial may already be whole; its hash decides
          return false;
        }
        if (h.status == 200) {
          log::info(kTarget, "The server ignored the range request for {}; downloading it from the start",
                    model_id);
          remove_quietly(partial);
          offset = 0;
          resuming = false;
        }
      }
      if (h.status < 200 || h.status > 299) {
        failure = "server returned HTTP " + http::status_text(h.status);
        return false;
      }
      if (resuming) {
        std::optional<std::uint64_t> start;
        if (h.status == 206) {
          auto cr = h.header("content-range");
          if (cr && visible_ascii(*cr)) start = parse_content_range_start(*cr);
        }
        if (h.status != 206 || !start || *start != offset) {
          log::warn(kTarget,
                    "server returned HTTP {} with Content-Range starting at {}, expected {}; restarting the "
                    "download "
                    "of {} from the start",
                    h.status, start ? fmt::format("Some({})", *start) : std::string("None"), offset,
                    model_id);
          remove_quietly(partial);
          restart = true;
          return false;
        }
      }
      auto declared = h.content_length();
      if (expected_size && declared && offset + *declared != *expected_size) {
        // The server's object is not the file expected; what an earlier attempt kept of it is
        // not trusted either.
        remove_quietly(partial);
        failure = fmt::format("server advertises {} bytes, expected {}", offset + *declared, *expected_size);
        return false;
      }
      if (expected_size)
        total = expected_size;
      else if (declared)
        total = offset + *declared;
      file = std::fopen(partial.c_str(), resuming ? "r+b" : "wb");
      if (file && resuming && std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        file = nullptr;
      }
      if (!file) {
        failure = std::strerror(errno);
        return false;
      }
      emit_progress(offset, total.value_or(0));
      last_report = Clock::now();
      return true;
    };
    auto on_data = [&](const char* data, std::size_t n) -> bool {
      if (total && offset + written + n > *total) {
        std::fclose(file);
        file = nullptr;
        remove_quietly(partial);
        failure = fmt::format("server sent more than the expected {} bytes", *total);
        return false;
      }
      if (std::fwrite(data, 1, n, file) != n) {
        failure = std::strerror(errno);
        return false;
      }
      written += n;
      auto now = Clock::now();
      if (now >= last_report && now - last_report >= timeouts.progress_interval) {
        emit_progress(offset + written, total.value_or(0));
        last_report = now;
      }
      return true;
    };

    http::Options opts;
    opts.connect_timeout = timeouts.connect;
    opts.response_timeout = timeouts.response;
    opts.stall_timeout = timeouts.stall;
    if (resuming) opts.headers.push_back(fmt::format("Range: bytes={}-", offset));
    auto out = http::get(url, opts, &token, on_head, on_data);
    bool close_failed = false;
    if (file) close_failed = std::fclose(file) != 0;
    file = nullptr;

    if (restart) {
      offset = 0;
      continue;
    }
    if (verify_partial) return finish_verified();
    if (failure) return make_error(*failure);
    switch (out.end) {
      case http::End::cancelled:
        return DownloadOutcome::Cancelled;
      case http::End::no_response:
        return make_error(
            fmt::format("no response within {}s from {}", seconds_text(timeouts.response), url));
      case http::End::stalled:
        return make_error(fmt::format("transfer stalled: no data for {}s", seconds_text(timeouts.stall)));
      case http::End::failed:
        return make_error(out.error);
      case http::End::stopped:
        return make_error("the transfer was stopped");
      case http::End::done:
        break;
    }
    if (close_failed) return make_error(std::strerror(errno));
    emit_progress(offset + written, total.value_or(0));
    if (total) {
      std::error_code ec;
      auto len = fs::file_size(partial, ec);
      if (ec) return make_error(ec.message());
      if (len != *total) {
        remove_quietly(partial);
        return make_error(fmt::format("download incomplete: expected {} bytes, got {}", *total, len));
      }
    }
    return finish_verified();
  }
  return make_error("the server did not continue the partial download");
}

}  // namespace pravik::models
