// The update service's GET (see fetch.h). Redirects are followed only to https.
#include "shell/services/updater/fetch.h"

#include <curl/curl.h>

#include "shell/services/updater/updater.h"

namespace pravik::shell::updater {
namespace {

struct Sink {
  Fetched* out;
  std::size_t max;
  bool refuse_announced;
  bool too_big = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) s->out->content_length.reset();
  constexpr std::string_view kLength = "content-length:";
  if (line.size() > kLength.size()) {
    std::string lower = line.substr(0, kLength.size());
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kLength) {
      try {
        s->out->content_length = std::stoull(line.substr(kLength.size()));
      } catch (...) {
        s->out->content_length.reset();
      }
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->refuse_announced && s->out->content_length && *s->out->content_length > s->max) {
    s->too_big = true;
    return 0;
  }
  if (s->out->body.size() + len > s->max) {
    s->too_big = true;
    return 0;
  }
  s->out->body.append(data, len);
  return len;
}

}  // namespace

Result<Fetched> fetch(const std::string& url, const FetchOptions& options) {
  if (!address_allowed(url, options.allow_loopback_http))
    return make_error("The address " + url + " is not https; updates are fetched over https only");
  static const bool global = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)global;
  CURL* curl = curl_easy_init();
  if (!curl) return make_error("The HTTP client could not start");
  Fetched out;
  Sink sink{&out, options.max_bytes, options.refuse_announced_oversize};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Pravik updater");
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  if (sink.too_big)
    return make_error("The answer from " + url + " is larger than " + std::to_string(options.max_bytes) +
                      " bytes");
  if (code != CURLE_OK)
    return make_error("Could not fetch " + url + ": " +
                      (error[0] ? std::string(error) : curl_easy_strerror(code)));
  return out;
}

}  // namespace pravik::shell::updater
