// The requests to the maker's feedback service and how a reply is judged: the three kinds of failure,
// the server's refusal body, the wait a rate limit asks for, and server ids made safe for a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/feedback/records.h"
#include "base/result.h"

namespace pravik::feedback {

struct Offline {
  std::string text;
  bool operator==(const Offline&) const = default;
};
struct RateLimited {
  std::optional<std::int64_t> wait_ms;
  bool operator==(const RateLimited&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
using SendFailure = std::variant<Offline, RateLimited, Refused>;

// Offline("text"), RateLimited(Some(ms)) / RateLimited(None), Refused("reason").
std::string log_form(const SendFailure& failure);

// A server id goes into a path only when it is a plain token; anything else would let the server
// steer the request to another route.
bool is_safe_id(const std::string& id);
std::string encode_segment(const std::string& id);

// The retry-after value as a wait in milliseconds: seconds, or an HTTP date measured from now_ms.
std::optional<std::int64_t> retry_after_ms(const std::string& value, std::int64_t now_ms);

// Classifies a non-2xx reply (the report's 404 is the caller's).
SendFailure failure_from_reply(long status, const std::string& body,
                               const std::optional<std::string>& retry_after, std::int64_t now_ms);

struct TakenReply {
  std::string report_id;
  std::optional<std::string> question;
  std::vector<std::pair<std::string, std::uint64_t>> uploads;
};
// The server's reply to a report; an unreadable one names its fault.
Result<TakenReply> parse_report_reply(const std::string& body);
Result<std::string> parse_part_reply(const std::string& body);

// Everything a request needs; made by the service, sent by send_request.
struct Call {
  std::string method;
  std::string url;
  std::string content_type;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  std::function<void(std::uint64_t)> on_sent;
};

struct Success {
  long status = 0;
  std::string body;
};

// Sends one call with the identification header of this machine; a missing id or one that is no
// header value refuses the call ("identity").
std::variant<Success, SendFailure> send_request(const Call& call, const std::string& machine_id,
                                                std::int64_t now_ms, bool report_404_is_offline);

}  // namespace pravik::feedback
