// One GET into memory on libcurl, with a byte cap and time limits, for the update service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace pravik::shell::updater {

struct Fetched {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::string body;
};

struct FetchOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
  std::size_t max_bytes = 8 << 20;
  bool allow_loopback_http = true;
  // Stop before reading the body when the announced length is above max_bytes.
  bool refuse_announced_oversize = true;
};

// Fails on a transport error, a refused address or redirect, or a body above max_bytes; any HTTP
// status is an answer.
Result<Fetched> fetch(const std::string& url, const FetchOptions& options);

}  // namespace pravik::shell::updater
