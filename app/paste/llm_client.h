// The chat-completion client of the language-model tidy and the providers' model lists, on libcurl:
// OpenAI-compatible requests with the Anthropic header variant, the reasoning switches each provider
// understands (retried once without them when refused, and remembered), and one-line error texts
// that never carry a key or a URL's credentials, query or fragment. The API key is only ever sent
// over https, or over plain http to this computer; redirects are never followed.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/app_settings.h"
#include "base/address_check.h"
#include "base/result.h"

namespace pravik::paste {

struct ChatCompletionCall {
  std::string api_key;
  std::string user_text;
  std::optional<std::string> system_prompt;
  std::optional<nlohmann::json> response_schema;
  settings::PostProcessProvider provider;
  std::string model;
  bool disable_reasoning = false;
  // The whole call, retry included, ends by then (the guarded tidy allows 5 seconds).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The content of the first choice (nothing when there is none or it is null), or an error text.
Result<std::optional<std::string>> send_chat_completion(const ChatCompletionCall& call);

// The content of the first choice of a response body, or why the body is not a chat completion.
Result<std::optional<std::string>> parse_chat_completion_body(const std::string& body);
// The request body, keys in their fixed order; exposed for tests.
nlohmann::ordered_json chat_request_body(const ChatCompletionCall& call, bool with_reasoning);
// The default headers plus the provider's authentication, "Name: value"; fails on a key that is not
// a valid header value.
Result<std::vector<std::string>> build_llm_headers(const std::string& provider_id, const std::string& key);

// Model names a provider offers, in its order (the page command fetch_post_process_models).
Result<std::vector<std::string>> fetch_post_process_models(const std::string& provider_id);
Result<std::vector<std::string>> fetch_models_for(const settings::PostProcessProvider& provider,
                                                  const std::string& key);
// Names from a model-list body: {"data": [{"id"} | {"name"}]} or a plain array of strings.
std::vector<std::string> collect_model_names(const nlohmann::json& body);

// The URL without user name, password, query or fragment.
std::string redact_url(const std::string& url);
// Forgets which endpoints refused the reasoning fields (for tests).
void reset_reasoning_memory();

// The guarded chat route of the tidy (providers "groq" and "cerebras"): the answer after the output
// check, or nothing with a warning in the log.
std::optional<std::string> guarded_chat_cleanup(const settings::AppSettings& settings,
                                                const std::string& dictation,
                                                const std::string& system_prompt);
// The guarded on-device route; nothing on this system, which has no on-device model.
std::optional<std::string> guarded_on_device_cleanup(const std::string& dictation,
                                                     const std::string& system_prompt);

}  // namespace pravik::paste
