// One HTTP GET (or HEAD) on libcurl with the time limits the downloads need: a connect time-out, a
// limit on the wait for the response headers, a stall limit between body chunks, and cancellation
// through a token. The caller sees the final response's head once and then the body chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/cancel_token.h"

namespace pravik::models::http {

struct Head {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::optional<std::string> header(const std::string& lower_name) const;
  // The declared exact body length (Content-Length), when there is one.
  std::optional<std::uint64_t> content_length() const;
};

struct Options {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds response_timeout{60000};
  std::chrono::milliseconds stall_timeout{60000};
  bool follow_redirects = true;
  bool head_only = false;
  std::vector<std::string> headers;  // extra request headers, "Name: value"
};

enum class End { done, cancelled, no_response, stalled, stopped, failed };

struct Outcome {
  End end = End::failed;
  std::string error;  // the client's error text for End::failed
};

// on_head returns false to stop the transfer (End::stopped); on_data likewise.
Outcome get(const std::string& url, const Options& options, const CancelToken* token,
            const std::function<bool(const Head&)>& on_head,
            const std::function<bool(const char*, std::size_t)>& on_data);

// True for http URLs whose host, as libcurl's URL parser reads it, is a loopback address, which
// may be used without TLS.
bool is_loopback_http(const std::string& url);
// Plain-text transfers are refused except to the loopback interface: a model file fetched over an
// unauthenticated channel can be swapped on the way. get() applies this to every redirect too.
bool is_allowed_url(const std::string& url);

// One request with a body (POST, PUT) and the whole reply, for the small JSON exchanges and the
// part uploads of the maker's services. The body is handed to the connection in chunks of `chunk`
// bytes and on_sent hears the running total after each; redirects are not followed.
struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};  // the whole request
  std::size_t chunk = 262144;
  std::function<void(std::uint64_t)> on_sent;
};

enum class SendEnd { done, timed_out, could_not_connect, failed };

struct Reply {
  SendEnd end = SendEnd::failed;
  std::string error;  // the transport's error text for SendEnd::failed
  Head head;
  std::string body;
};

Reply send(const Request& request);

// The standard reason phrase of a status, or "<unknown status code>".
std::string status_text(long status);

}  // namespace pravik::models::http
