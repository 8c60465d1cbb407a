// The feedback service's wire: one libcurl request per call through the project's HTTP client,
// classified into success or one of the three failures the outbox records.
#include "app/feedback/client.h"

#include <ctime>
#include <limits>

#include "app/models/http.h"

namespace pravik::feedback {

namespace http = models::http;

std::string log_form(const SendFailure& f) {
  if (auto* o = std::get_if<Offline>(&f)) return "Offline(\"" + o->text + "\")";
  if (auto* r = std::get_if<RateLimited>(&f))
    return r->wait_ms ? "RateLimited(Some(" + std::to_string(*r->wait_ms) + "))" : "RateLimited(None)";
  return "Refused(\"" + std::get<Refused>(f).reason + "\")";
}

bool is_safe_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  return true;
}

std::string encode_segment(const std::string& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

std::optional<std::int64_t> parse_http_date_ms(const std::string& v) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wd[4] = {}, mon[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(v.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wd, &d, mon, &y, &h, &mi, &s) != 7)
    return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == months[i]) m = i;
  if (m < 0 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = m, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return std::int64_t(timegm(&tm)) * 1000;
}

}  // namespace

std::optional<std::int64_t> retry_after_ms(const std::string& value, std::int64_t now_ms) {
  std::string v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  std::size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i < v.size() && v.find_first_not_of("0123456789", i) == std::string::npos) {
    std::int64_t ms = 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    for (; i < v.size(); ++i) {
      const int digit = v[i] - '0';
      if (ms > (kMax - digit) / 10) {
        ms = kMax;
        break;
      }
      ms = ms * 10 + digit;
    }
    if (negative) return 0;
    return ms > kMax / 1000 ? kMax : ms * 1000;
  }
  if (auto at = parse_http_date_ms(v)) return std::max<std::int64_t>(0, *at - now_ms);
  return std::nullopt;
}

SendFailure failure_from_reply(long status, const std::string& body,
                               const std::optional<std::string>& retry_after, std::int64_t now_ms) {
  const std::string code = "HTTP " + std::to_string(status);
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("error") ||
      !parsed["error"].is_string())
    return Offline{code};
  const std::string error = parsed["error"].get<std::string>();
  if (error.empty()) return Offline{code};
  if (error == "feedback_rate_limited")
    return RateLimited{retry_after ? retry_after_ms(*retry_after, now_ms) : std::nullopt};
  if (status == 401 || status == 408 || status == 429 || (status >= 500 && status <= 599))
    return Offline{code + " " + error};
  return Refused{error};
}

Result<TakenReply> parse_report_reply(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return make_error("the reply is not valid JSON");
  if (!j.is_object()) return make_error("the reply is not an object");
  TakenReply r;
  if (!j.contains("report_id") || !j["report_id"].is_string()) return make_error("missing field `report_id`");
  r.report_id = j["report_id"].get<std::string>();
  if (!j.contains("uploads") || !j["uploads"].is_array()) return make_error("missing field `uploads`");
  for (const auto& u : j["uploads"]) {
    if (!u.is_object() || !u.contains("attachment_id") || !u["attachment_id"].is_string())
      return make_error("missing field `attachment_id`");
    if (!u.contains("part_size") || !u["part_size"].is_number_unsigned())
      return make_error("missing field `part_size`");
    r.uploads.emplace_back(u["attachment_id"].get<std::string>(), u["part_size"].get<std::uint64_t>());
  }
  if (j.contains("question") && !j["question"].is_null()) {
    if (!j["question"].is_string()) return make_error("invalid type for `question`");
    std::string q = j["question"].get<std::string>();
    const char* ws = " \t\r\n\v\f";
    auto b = q.find_first_not_of(ws);
    if (b != std::string::npos) r.question = q.substr(b, q.find_last_not_of(ws) - b + 1);
  }
  return r;
}

Result<std::string> parse_part_reply(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return make_error("the reply is not a JSON object");
  if (!j.contains("etag") || !j["etag"].is_string()) return make_error("missing field `etag`");
  return j["etag"].get<std::string>();
}

std::variant<Success, SendFailure> send_request(const Call& call, const std::string& machine_id,
                                                std::int64_t now_ms, bool report_404_is_offline) {
  for (unsigned char c : machine_id)
    if ((c < 32 && c != '\t') || c == 127) return Refused{"identity"};
  http::Request req;
  req.method = call.method;
  req.url = call.url;
  req.body = call.body;
  req.timeout = call.timeout;
  req.on_sent = call.on_sent;
  req.headers = {"content-type: " + call.content_type, "pravik-mac: " + machine_id};
  auto reply = http::send(req);
  if (reply.end == http::SendEnd::timed_out) return Offline{"timed out"};
  if (reply.end == http::SendEnd::could_not_connect) return Offline{"could not connect"};
  if (reply.end != http::SendEnd::done) return Offline{reply.error};
  const long status = reply.head.status;
  if (status >= 200 && status < 300) return Success{status, std::move(reply.body)};
  if (status == 404 && report_404_is_offline) return Offline{"HTTP 404: no feedback route yet"};
  std::optional<std::string> retry_after = reply.head.header("retry-after");
  if (retry_after)
    for (unsigned char c : *retry_after)
      if (!(c == '\t' || (c >= 32 && c < 127))) {
        retry_after.reset();
        break;
      }
  return failure_from_reply(status, reply.body, retry_after, now_ms);
}

}  // namespace pravik::feedback
