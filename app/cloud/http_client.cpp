// The shared libcurl client: a share handle for connections, names and TLS sessions, locked per
// kind of data, and one easy handle per request.
#include "app/cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "app/cloud/env.h"

namespace pravik::cloud {
namespace {

struct Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::string error;
};

void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[data].unlock();
}

Shared* shared() {
  // Made once and kept for the life of the process.
  static Shared* s = [] {
    auto* sh = new Shared;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      sh->error = "libcurl could not start";
      return sh;
    }
    sh->share = curl_share_init();
    if (!sh->share) {
      sh->error = "libcurl has no shared connection cache";
      return sh;
    }
    curl_share_setopt(sh->share, CURLSHOPT_LOCKFUNC, lock_cb);
    curl_share_setopt(sh->share, CURLSHOPT_UNLOCKFUNC, unlock_cb);
    curl_share_setopt(sh->share, CURLSHOPT_USERDATA, sh);
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return s;
}

struct Transfer {
  HttpResponse* response;
  bool in_headers = true;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 100 Continue, say): only the last one's headers count.
    t->response->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    t->response->headers[name] = value;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->response->body.append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& lower) const {
  auto it = headers.find(lower);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<ProblemKind> http_client_problem() {
  Shared* s = shared();
  if (!s->share) return ProblemKind::no_answer("no HTTP client: " + s->error);
  return std::nullopt;
}

HttpResponse http_send(const HttpRequest& request) {
  HttpResponse response;
  Shared* s = shared();
  CURL* curl = curl_easy_init();
  if (!curl || !s->share) {
    if (curl) curl_easy_cleanup(curl);
    response.error = "no HTTP client: " + (s->error.empty() ? std::string("libcurl failed") : s->error);
    return response;
  }
  if (!address_allowed(request.url)) {
    curl_easy_cleanup(curl);
    response.error = "the address is not https, and plain http goes only to this computer";
    return response;
  }
  auto env = cloud_env();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl would otherwise ask for a 100 Continue before large bodies, costing a round trip.
  headers = curl_slist_append(headers, "Expect:");
  Transfer transfer{&response};
  curl_easy_setopt(curl, CURLOPT_SHARE, s->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pravik/0.1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, request.timeout.count())));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 50L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (env->extra_trust_file) curl_easy_setopt(curl, CURLOPT_CAINFO, env->extra_trust_file->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t first = 0;
  curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &first);
  response.first_byte = std::chrono::microseconds(first);
  response.status = status;
  if (rc == CURLE_OK) {
    response.answered = status != 0;
  } else {
    response.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    response.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    response.could_not_connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
    if (status != 0 && !response.timed_out) {
      // The head arrived but the body broke off.
      response.answered = true;
      response.body_failed = true;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

std::string transport_failure_text(const HttpResponse& r) {
  if (r.timed_out) return "timed out";
  if (r.could_not_connect) return "could not connect";
  return r.error;
}

}  // namespace pravik::cloud
