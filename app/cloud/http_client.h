// The one HTTP client of the cloud code: libcurl easy handles over one shared connection cache, so
// the warm-up at a key press leaves an open, verified connection for the request after the release.
// Connect limit 3 s, idle connections kept 50 s; each request sets its own overall limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/problems.h"
#include "base/address_check.h"

namespace pravik::cloud {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD
  std::string url;
  std::vector<std::string> headers;  // "name: value"; never logged
  std::string body;
  std::chrono::milliseconds timeout{10000};
};

struct HttpResponse {
  bool answered = false;  // the status line and headers arrived
  bool timed_out = false;
  bool could_not_connect = false;
  std::string error;  // the transport's text when not answered (or when the body failed)
  bool body_failed = false;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::nanoseconds first_byte{0};
  std::optional<std::string> header(const std::string& lower) const;
};

// Fails with noAnswer "no HTTP client: ..." when libcurl cannot be set up.
std::optional<ProblemKind> http_client_problem();
// A request to an address that address_allowed (base/address_check.h) refuses is not sent, since
// every request carries the user's key or the machine's id: its error says why.
HttpResponse http_send(const HttpRequest& request);
// "timed out", "could not connect", or the transport's own text.
std::string transport_failure_text(const HttpResponse& response);

}  // namespace pravik::cloud
