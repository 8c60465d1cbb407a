// The libcurl transfer behind every model download. Time limits are enforced in the progress
// callback, which libcurl calls at least about once a second even while no data flows. Redirects
// are followed one request at a time, each address checked by the plain-HTTP guard first.
#include "app/models/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace pravik::models::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct Context {
  const Options* options = nullptr;
  const CancelToken* token = nullptr;
  const std::function<bool(const Head&)>* on_head = nullptr;
  const std::function<bool(const char*, std::size_t)>* on_data = nullptr;
  Head head;
  bool head_done = false;
  std::optional<End> reason;
  Clock::time_point started;
  Clock::time_point last_data;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Context*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    c->head = Head{};
    auto sp = line.find(' ');
    if (sp != std::string::npos) c->head.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return len;
  }
  std::string t = trim(line);
  if (t.empty()) {
    const long st = c->head.status;
    const bool interim = st >= 100 && st < 200;
    const bool redirect = c->options->follow_redirects && st >= 300 && st < 400 && c->head.header("location");
    if (interim || redirect || c->head_done) return len;
    c->head_done = true;
    c->last_data = Clock::now();
    if (c->on_head && *c->on_head && !(*c->on_head)(c->head)) {
      c->reason = End::stopped;
      return 0;
    }
    return len;
  }
  auto colon = t.find(':');
  if (colon != std::string::npos)
    c->head.headers[lower(trim(t.substr(0, colon)))] = trim(t.substr(colon + 1));
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Context*>(user);
  const size_t len = size * n;
  if (c->token && c->token->is_cancelled()) {
    c->reason = End::cancelled;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!c->head_done) return len;  // the body of a redirect that is followed
  c->last_data = Clock::now();
  if (c->on_data && *c->on_data && !(*c->on_data)(data, len)) {
    if (!c->reason) c->reason = End::stopped;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Context*>(user);
  const auto now = Clock::now();
  if (c->token && c->token->is_cancelled()) {
    c->reason = End::cancelled;
    return 1;
  }
  if (!c->head_done && now - c->started > c->options->response_timeout) {
    c->reason = End::no_response;
    return 1;
  }
  if (c->head_done && now - c->last_data > c->options->stall_timeout) {
    c->reason = End::stalled;
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> Head::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> Head::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : *v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + std::uint64_t(ch - '0');
  }
  return n;
}

namespace {

// Scheme and host as curl's own URL parser reads them, so the guard judges the address the
// request will really go to: a prefix test is fooled by user info ("http://localhost:80@host/").
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
};

using UrlHandle = std::unique_ptr<CURLU, void (*)(CURLU*)>;

UrlHandle parse_url(const std::string& url, UrlParts& parts) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return UrlHandle(nullptr, curl_url_cleanup);
  auto part = [&](CURLUPart which, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text) return false;
    out = lower(text);
    curl_free(text);
    return true;
  };
  if (!part(CURLUPART_SCHEME, parts.scheme) || !part(CURLUPART_HOST, parts.host))
    return UrlHandle(nullptr, curl_url_cleanup);
  return handle;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool allowed(const UrlParts& parts) {
  return parts.scheme == "https" || (parts.scheme == "http" && is_loopback_host(parts.host));
}

}  // namespace

bool is_loopback_http(const std::string& url) {
  UrlParts parts;
  return parse_url(url, parts) && parts.scheme == "http" && is_loopback_host(parts.host);
}

bool is_allowed_url(const std::string& url) {
  UrlParts parts;
  return parse_url(url, parts) && allowed(parts);
}

std::string status_text(long s) {
  const char* p = nullptr;
  switch (s) {
    case 200:
      p = "OK";
      break;
    case 201:
      p = "Created";
      break;
    case 202:
      p = "Accepted";
      break;
    case 204:
      p = "No Content";
      break;
    case 206:
      p = "Partial Content";
      break;
    case 301:
      p = "Moved Permanently";
      break;
    case 302:
      p = "Found";
      break;
    case 303:
      p = "See Other";
      break;
    case 304:
      p = "Not Modified";
      break;
    case 307:
      p = "Temporary Redirect";
      break;
    case 308:
      p = "Permanent Redirect";
      break;
    case 400:
      p = "Bad Request";
      break;
    case 401:
      p = "Unauthorized";
      break;
    case 403:
      p = "Forbidden";
      break;
    case 404:
      p = "Not Found";
      break;
    case 408:
      p = "Request Timeout";
      break;
    case 410:
      p = "Gone";
      break;
    case 416:
      p = "Range Not Satisfiable";
      break;
    case 429:
      p = "Too Many Requests";
      break;
    case 500:
      p = "Internal Server Error";
      break;
    case 502:
      p = "Bad Gateway";
      break;
    case 503:
      p = "Service Unavailable";
      break;
    case 504:
      p = "Gateway Timeout";
      break;
    default:
      break;
  }
  return std::to_string(s) + " " + (p ? p : "<unknown status code>");
}

Outcome get(const std::string& url, const Options& options, const CancelToken* token,
            const std::function<bool(const Head&)>& on_head,
            const std::function<bool(const char*, std::size_t)>& on_data) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return {End::failed, "could not create an HTTP client"};
  Context ctx;
  ctx.options = &options;
  ctx.token = token;
  ctx.on_head = &on_head;
  ctx.on_data = &on_data;
  ctx.started = Clock::now();
  ctx.last_data = ctx.started;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& h : options.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
  // Redirects are followed here rather than by libcurl, so that every address a transfer goes to
  // passes the same guard as the first.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pravik/0.1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  if (options.head_only) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);

  Outcome result{End::done, {}};
  std::string current = url;
  CURLcode rc = CURLE_OK;
  // Outlives the transfer: the client keeps a pointer to the address it was given.
  UrlHandle target(nullptr, curl_url_cleanup);
  for (int hop = 0;; ++hop) {
    UrlParts parts;
    // The request goes to the very parse that was judged, not to a second reading of the text.
    UrlHandle next_target = parse_url(current, parts);
    if (!next_target || !allowed(parts)) {
      result = {End::failed, hop == 0 ? "refusing a download over plain HTTP: " + current
                                      : "refusing a redirect to " + current +
                                            ": only https, or plain HTTP to this computer, is allowed"};
      break;
    }
    curl_easy_setopt(curl, CURLOPT_CURLU, next_target.get());
    target = std::move(next_target);
    rc = curl_easy_perform(curl);
    if (rc != CURLE_OK || ctx.reason || ctx.head_done) break;
    char* next = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
      result = {End::failed, "the server's redirect names no usable address"};
      break;
    }
    if (hop == kMaxRedirects) {
      result = {End::failed, "too many redirects"};
      break;
    }
    current = next;
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);

  if (ctx.reason) return {*ctx.reason, {}};
  if (rc != CURLE_OK) {
    std::string msg = curl_easy_strerror(rc);
    if (errbuf[0]) msg += std::string(": ") + errbuf;
    return {End::failed, msg};
  }
  if (result.end != End::done) return result;
  if (!ctx.head_done) return {End::failed, "the server sent no response headers"};
  return {End::done, {}};
}

namespace {

struct SendContext {
  const Request* request = nullptr;
  std::size_t offset = 0;
  Head head;
  std::string body;
};

size_t on_read_body(char* out, size_t size, size_t n, void* user) {
  auto* c = static_cast<SendContext*>(user);
  const std::string& body = c->request->body;
  const size_t room = std::min(size * n, c->request->chunk ? c->request->chunk : size * n);
  const size_t take = std::min(room, body.size() - c->offset);
  std::copy_n(body.data() + c->offset, take, out);
  c->offset += take;
  if (take && c->request->on_sent) c->request->on_sent(c->offset);
  return take;
}

size_t on_reply_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<SendContext*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    c->head = Head{};
    auto sp = line.find(' ');
    if (sp != std::string::npos) c->head.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return size * n;
  }
  std::string t = trim(line);
  auto colon = t.find(':');
  if (colon != std::string::npos)
    c->head.headers[lower(trim(t.substr(0, colon)))] = trim(t.substr(colon + 1));
  return size * n;
}

size_t on_reply_body(char* data, size_t size, size_t n, void* user) {
  static_cast<SendContext*>(user)->body.append(data, size * n);
  return size * n;
}

}  // namespace

Reply send(const Request& request) {
  Reply reply;
  UrlParts parts;
  UrlHandle target = parse_url(request.url, parts);
  if (!target || !allowed(parts)) {
    reply.error =
        "refusing a request over plain HTTP: only https, or plain HTTP to this computer, is allowed";
    return reply;
  }
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = "could not create an HTTP client";
    return reply;
  }
  SendContext ctx;
  ctx.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& h : request.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  // A body is sent as it is; libcurl's own "Expect: 100-continue" wait would only slow small parts.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CURLU, target.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pravik/0.1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_reply_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_reply_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    reply.end = SendEnd::timed_out;
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
    reply.end = SendEnd::could_not_connect;
  } else if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    if (errbuf[0]) reply.error += std::string(": ") + errbuf;
  } else {
    reply.end = SendEnd::done;
    reply.head = std::move(ctx.head);
    reply.body = std::move(ctx.body);
  }
  return reply;
}

}  // namespace pravik::models::http
