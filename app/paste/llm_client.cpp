// libcurl transport of the chat-completion client: one easy handle per request, the fixed time
// limits, no redirects, and the error texts built from curl's codes and messages.
#include "app/paste/llm_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "app/paste/cleanup.h"
#include "app/paste/on_device.h"
#include "app/settings/settings.h"
#include "base/log.h"

namespace pravik::paste {
namespace {

constexpr auto kLog = log::app_target<"llm_client">;
constexpr auto kCleanupLog = log::app_target<"brindlewave::words::cleanup">;
constexpr const char* kSite = "https://pravik.app";
constexpr const char* kDeepSeekHost = "api.deepseek.com";
constexpr long kConnectMs = 10'000;
constexpr long kRequestMs = 30'000;

std::mutex& memory_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& no_reasoning_endpoints() {
  static std::set<std::string> s;
  return s;
}

std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

std::string status_text(long status) {
  return std::to_string(status) + " " + reason_phrase(status);
}

struct Response {
  long status = 0;
  std::string version;
  std::string body;
};

struct Failure {
  std::vector<std::string> kinds;
  std::vector<std::string> causes;
  std::string url;
  std::string text;
};

// The one-line description of a transport failure, logged at error level.
std::string describe_http_error(const std::string& context, const Failure& f) {
  std::string kinds;
  for (const auto& k : f.kinds) kinds += (kinds.empty() ? "" : ", ") + k;
  if (kinds.empty()) kinds = "unknown";
  std::string text = context + " (kind: " + kinds;
  if (!f.url.empty()) text += ", url: " + redact_url(f.url);
  text += ")";
  bool decode = std::find(f.kinds.begin(), f.kinds.end(), "decode") != f.kinds.end();
  std::vector<std::string> causes(f.causes.begin(),
                                  f.causes.begin() + long(std::min<std::size_t>(f.causes.size(), 16)));
  if (!decode && !causes.empty()) {
    text += ": caused by: ";
    for (std::size_t i = 0; i < causes.size(); ++i) text += (i ? " -> " : "") + causes[i];
  } else if (f.url.empty() && !f.text.empty()) {
    text += ": " + f.text;
  }
  log::error(kLog, "{}", text);
  return text;
}

Failure curl_failure(CURLcode code, const char* errbuf, const std::string& url, long deadline_left_ms) {
  Failure f;
  f.url = url;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      f.kinds = {"connect", "request"};
      break;
    case CURLE_OPERATION_TIMEDOUT:
      f.kinds = {"request", "timeout"};
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      f.kinds = {"redirect"};
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      f.kinds = {"builder"};
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      f.kinds = {"request", "body"};
      break;
    default:
      f.kinds = {"request"};
      break;
  }
  if (errbuf && *errbuf) f.causes.emplace_back(errbuf);
  f.causes.emplace_back(curl_easy_strerror(code));
  if (deadline_left_ms <= 0 && code == CURLE_OPERATION_TIMEDOUT)
    f.causes.emplace_back("the call's time limit ran out");
  f.text = curl_easy_strerror(code);
  return f;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct Outcome {
  std::optional<Response> response;
  Failure failure;
};

Outcome perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::string* body, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Outcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) {
    out.failure.kinds = {"builder"};
    out.failure.text = "the HTTP client could not be created";
    return out;
  }
  long limit = kRequestMs;
  if (deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    limit = std::clamp<long>(long(left.count()), 1, kRequestMs);
  }
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_owner(list, &curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response r;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, std::min(kConnectMs, limit));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // The key must not follow a redirect to another host.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);
  if (method == "POST" && body) {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  } else {
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  }
  CURLcode code = curl_easy_perform(h.get());
  if (code != CURLE_OK) {
    long left = deadline ? long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    *deadline - std::chrono::steady_clock::now())
                                    .count())
                         : 1;
    out.failure = curl_failure(code, errbuf, url, left);
    return out;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  long version = 0;
  curl_easy_getinfo(h.get(), CURLINFO_HTTP_VERSION, &version);
  r.version = version == CURL_HTTP_VERSION_2_0   ? "HTTP/2.0"
              : version == CURL_HTTP_VERSION_3   ? "HTTP/3.0"
              : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
                                                 : "HTTP/1.1";
  out.response = std::move(r);
  return out;
}

bool valid_header_value(const std::string& v) {
  for (unsigned char c : v)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  return true;
}

std::string unsafe_key_address(const std::string& url) {
  return "The API key is sent only to https addresses, or over http to this computer; '" + redact_url(url) +
         "' is neither";
}

}  // namespace

std::string redact_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "<address>";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  if (out.empty()) out = "<address that could not be read>";
  return out;
}

void reset_reasoning_memory() {
  std::lock_guard lock(memory_mutex());
  no_reasoning_endpoints().clear();
}

Result<std::vector<std::string>> build_llm_headers(const std::string& provider_id, const std::string& key) {
  std::vector<std::string> h{"Content-Type: application/json", std::string("Referer: ") + kSite,
                             std::string("User-Agent: Pravik/1.0 (+") + kSite + ")", "X-Title: Pravik"};
  if (key.empty()) return h;
  if (provider_id == "anthropic") {
    if (!valid_header_value(key))
      return make_error("Invalid API key header value: failed to parse header value");
    h.push_back("x-api-key: " + key);
    h.push_back("anthropic-version: 2023-06-01");
  } else {
    std::string bearer = "Bearer " + key;
    if (!valid_header_value(bearer))
      return make_error("Invalid authorization header value: failed to parse header value");
    h.push_back("Authorization: " + bearer);
  }
  return h;
}

nlohmann::ordered_json chat_request_body(const ChatCompletionCall& call, bool with_reasoning) {
  nlohmann::ordered_json body;
  body["model"] = call.model;
  auto messages = nlohmann::ordered_json::array();
  if (call.system_prompt) messages.push_back({{"role", "system"}, {"content", *call.system_prompt}});
  messages.push_back({{"role", "user"}, {"content", call.user_text}});
  body["messages"] = messages;
  body["stream"] = false;
  if (call.response_schema) {
    nlohmann::ordered_json schema;
    schema["name"] = "transcription_output";
    schema["strict"] = true;
    schema["schema"] = *call.response_schema;
    body["response_format"] = {{"type", "json_schema"}, {"json_schema", schema}};
  }
  if (with_reasoning) {
    const auto& p = call.provider;
    if (lower(p.base_url).find(kDeepSeekHost) != std::string::npos) {
      body["thinking"] = {{"type", "disabled"}};
    } else if (p.id == "cerebras" || p.id == "groq") {
      body["reasoning_effort"] = "low";
    } else if (p.id == "openrouter") {
      nlohmann::ordered_json r;
      r["effort"] = "none";
      r["exclude"] = true;
      body["reasoning"] = r;
    } else {
      body["reasoning_effort"] = "none";
    }
  }
  return body;
}

Result<std::optional<std::string>> send_chat_completion(const ChatCompletionCall& call) {
  std::string base = trim_slashes(call.provider.base_url);
  std::string url = base + "/chat/completions";
  if (!call.api_key.empty() && !address_allowed(url)) return make_error(unsafe_key_address(url));
  auto headers = build_llm_headers(call.provider.id, call.api_key);
  if (!headers.ok()) return headers.error();
  std::string memory_key = base + "|" + call.model;
  bool remembered = false;
  {
    std::lock_guard lock(memory_mutex());
    remembered = no_reasoning_endpoints().count(memory_key) > 0;
  }
  bool with_reasoning = call.disable_reasoning && !remembered;
  std::string body = chat_request_body(call, with_reasoning).dump();
  log::debug(kLog, "Sending a chat completion request to {} (model '{}').", redact_url(url), call.model);
  auto first = perform("POST", url, *headers, &body, call.deadline);
  if (!first.response) return make_error(describe_http_error("HTTP request failed", first.failure));
  Response r = std::move(*first.response);
  log::debug(kLog, "Chat completion response received with status {} over {} from {}", status_text(r.status),
             r.version, redact_url(url));
  if ((r.status == 400 || r.status == 422) && with_reasoning) {
    log::info(kLog,
              "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning "
              "fields",
              status_text(r.status), r.body);
    std::string plain = chat_request_body(call, false).dump();
    auto retry = perform("POST", url, *headers, &plain, call.deadline);
    if (!retry.response) return make_error(describe_http_error("HTTP retry failed", retry.failure));
    r = std::move(*retry.response);
    log::debug(kLog, "Chat completion retry response received with status {} over {} from {}",
               status_text(r.status), r.version, redact_url(url));
    if (r.status >= 200 && r.status <= 299) {
      log::info(kLog,
                "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                redact_url(base), call.model);
      std::lock_guard lock(memory_mutex());
      no_reasoning_endpoints().insert(memory_key);
    }
  }
  if (r.status < 200 || r.status > 299)
    return make_error("API request failed with status " + status_text(r.status) + ": " + r.body);
  auto content = parse_chat_completion_body(r.body);
  if (!content.ok()) {
    Failure f;
    f.kinds = {"decode"};
    f.url = url;
    f.text = content.message();
    return make_error(describe_http_error("Failed to parse API response", f) + ": " + content.message());
  }
  return content;
}

Result<std::optional<std::string>> parse_chat_completion_body(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return make_error("the body is not valid JSON");
  if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array())
    return make_error("missing field `choices`");
  const auto& choices = doc["choices"];
  for (const auto& c : choices) {
    if (!c.is_object() || !c.contains("message") || !c["message"].is_object())
      return make_error("missing field `message`");
    const auto& m = c["message"];
    if (m.contains("content") && !m["content"].is_null() && !m["content"].is_string())
      return make_error("invalid type for `content`, expected a string");
  }
  if (choices.empty()) return std::optional<std::string>{};
  const auto& m = choices[0]["message"];
  if (!m.contains("content") || m["content"].is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(m["content"].get<std::string>());
}

std::vector<std::string> collect_model_names(const nlohmann::json& body) {
  std::vector<std::string> out;
  if (body.is_object() && body.contains("data") && body["data"].is_array()) {
    for (const auto& e : body["data"]) {
      if (!e.is_object()) continue;
      if (e.contains("id") && e["id"].is_string())
        out.push_back(e["id"].get<std::string>());
      else if (e.contains("name") && e["name"].is_string())
        out.push_back(e["name"].get<std::string>());
    }
  } else if (body.is_array()) {
    for (const auto& e : body)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<std::string>> fetch_models_for(const settings::PostProcessProvider& provider,
                                                  const std::string& key) {
  if (provider.id == "apple_intelligence") return std::vector<std::string>{"Apple Intelligence"};
  std::string trimmed = key;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
  if (trimmed.empty() && provider.id != "custom")
    return make_error("API key is required for " + provider.label +
                      ". Please add an API key to list available models.");
  std::string url = trim_slashes(provider.base_url) + "/models";
  log::debug(kLog, "Fetching models from: {}", redact_url(url));
  if (!key.empty() && !address_allowed(url)) return make_error(unsafe_key_address(url));
  auto headers = build_llm_headers(provider.id, key);
  if (!headers.ok()) return headers.error();
  auto got = perform("GET", url, *headers, nullptr, std::nullopt);
  if (!got.response) return make_error(describe_http_error("Failed to fetch models", got.failure));
  const Response& r = *got.response;
  log::debug(kLog, "Model list response received with status {} over {} from {}", status_text(r.status),
             r.version, redact_url(url));
  if (r.status < 200 || r.status > 299)
    return make_error("Model list request failed (" + status_text(r.status) + "): " + r.body);
  nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded()) {
    Failure f;
    f.kinds = {"decode"};
    f.url = url;
    return make_error(describe_http_error("Failed to parse model list response", f));
  }
  return collect_model_names(doc);
}

Result<std::vector<std::string>> fetch_post_process_models(const std::string& provider_id) {
  auto s = settings::load_settings();
  for (const auto& p : s.post_process_providers) {
    if (p.id != provider_id) continue;
    auto k = s.post_process_api_keys.find(provider_id);
    return fetch_models_for(p, k == s.post_process_api_keys.end() ? std::string() : k->second);
  }
  return make_error("Provider '" + provider_id + "' not found");
}

std::optional<std::string> guarded_chat_cleanup(const settings::AppSettings& settings,
                                                const std::string& dictation,
                                                const std::string& system_prompt) {
  const std::string& id = settings.post_process_provider_id;
  auto k = settings.post_process_api_keys.find(id);
  std::string key = k == settings.post_process_api_keys.end() ? "" : k->second;
  bool blank =
      std::all_of(key.begin(), key.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  if (blank) {
    log::warn(kCleanupLog, "AI cleanup kept the dictation: there is no key");
    return std::nullopt;
  }
  const settings::PostProcessProvider* provider = nullptr;
  for (const auto& p : settings.post_process_providers)
    if (p.id == id) provider = &p;
  if (!provider) {
    log::warn(kCleanupLog, "AI cleanup kept the dictation: Provider '{}' not found", id);
    return std::nullopt;
  }
  auto model = settings.post_process_models.find(id);
  ChatCompletionCall call;
  call.api_key = key;
  call.user_text = cleanup_user_message(dictation);
  call.system_prompt = system_prompt;
  call.provider = *provider;
  call.model = model == settings.post_process_models.end() ? "" : model->second;
  call.disable_reasoning = true;
  call.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChatCleanupSeconds);
  auto answer = send_chat_completion(call);
  if (!answer.ok()) {
    if (std::chrono::steady_clock::now() >= *call.deadline)
      log::warn(kCleanupLog, "AI cleanup kept the dictation: no answer in time");
    else
      log::warn(kCleanupLog, "AI cleanup kept the dictation: {}", answer.message());
    return std::nullopt;
  }
  if (!answer->has_value()) {
    log::warn(kCleanupLog, "AI cleanup kept the dictation: the answer was empty");
    return std::nullopt;
  }
  return verify_cleanup_output(dictation, strip_invisible_chars(strip_think_block(**answer)));
}

std::optional<std::string> guarded_on_device_cleanup(const std::string& dictation,
                                                     const std::string& system_prompt) {
  if (is_apple_intelligence_available() != 1) {
    log::debug(kCleanupLog, "AI cleanup skipped: Apple Intelligence is not available");
    return std::nullopt;
  }
  auto r = cleanup_with_apple_intelligence(system_prompt, cleanup_user_message(dictation), 0,
                                           on_device_time_limit_ms(dictation), true);
  if (!r.ok()) {
    log::warn(kCleanupLog, "AI cleanup kept the dictation: {}", r.message());
    return std::nullopt;
  }
  return verify_cleanup_output(dictation, *r);
}

}  // namespace pravik::paste
