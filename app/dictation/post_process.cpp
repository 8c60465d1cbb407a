// The post-processing step and its four tidy roads. The text functions and the chat client are the
// clean-up subsystem's; they arrive through TextHooks, and a missing one leaves the text alone.
#include "app/dictation/post_process.h"

#include <future>
#include <memory>
#include <thread>

#include "app/dictation/cleanup_text.h"
#include "app/paste/cleanup.h"
#include "app/settings/cleanup_prompt.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::dictation {
namespace {

constexpr std::string_view kTarget = log::app_target<"actions">;
constexpr std::string_view kCleanup = log::app_target<"brindlewave::words::cleanup">;
constexpr const char* kDefaultPromptId = "default_improve_transcriptions";

std::string tagged(const std::string& text) {
  return "<transcript>\n" + text + "\n</transcript>";
}

const settings::LLMPrompt* find_prompt(const settings::Prompts& prompts, const std::string& id) {
  for (const auto& p : prompts)
    if (p.id == id) return &p;
  return nullptr;
}

std::string map_value(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A chat call held to a limit: the call runs on its own thread and is abandoned when time is up.
std::optional<Result<ChatAnswer>> call_within(const TextHooks& text, const ChatRequest& request,
                                              std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Result<ChatAnswer>>>();
  auto future = promise->get_future();
  if (!try_detach_thread("the chat call", [promise, send = text.send_chat_completion, request] {
        try {
          promise->set_value(send(request));
        } catch (...) {
          promise->set_value(make_error("the chat client failed unexpectedly"));
        }
      }))
    return Result<ChatAnswer>(make_error("no thread could be made for the chat call"));
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<std::string> verified(const TextHooks& text, const std::string& dictation,
                                    const std::string& answer) {
  if (!text.verify_cleanup_output) {
    // Without the check no answer may replace the dictation.
    log::warn(kCleanup, "AI cleanup kept the dictation: the answer cannot be checked");
    return std::nullopt;
  }
  return text.verify_cleanup_output(dictation, answer);
}

bool default_prompt_selected(const settings::AppSettings& s) {
  return !s.post_process_selected_prompt_id || s.post_process_selected_prompt_id->empty() ||
         *s.post_process_selected_prompt_id == kDefaultPromptId;
}

}  // namespace

nlohmann::json transcription_schema() {
  nlohmann::ordered_json schema;
  schema["type"] = "object";
  schema["properties"]["transcription"]["type"] = "string";
  schema["properties"]["transcription"]["description"] = "The cleaned and processed transcription text";
  schema["required"] = nlohmann::json::array({"transcription"});
  schema["additionalProperties"] = false;
  return nlohmann::json(schema);
}

std::chrono::milliseconds on_device_time_limit(const std::string& text) {
  return std::chrono::milliseconds(2000 + 5 * std::min<size_t>(scalar_count(text), 1600));
}

void apply_provider_override(settings::AppSettings& s) {
  if (!s.post_process_enabled) return;
  const std::string& id = s.post_process_provider_id;
  if (id != "cerebras" && id != "apple_intelligence") return;
  s.post_process_selected_prompt_id = std::string(kDefaultPromptId);
  bool found = false;
  for (auto& p : s.post_process_prompts) {
    if (p.id == kDefaultPromptId) {
      p.prompt = std::string(settings::BUILTIN_CLEANUP_PROMPT);
      found = true;
    }
  }
  if (!found)
    s.post_process_prompts.push_back({kDefaultPromptId, "", std::string(settings::BUILTIN_CLEANUP_PROMPT)});
  s.post_process_models[id] = id == "cerebras" ? "pravik-minutes" : "Apple Intelligence";
}

namespace {

// The on-device clean-up with the default prompt.
std::optional<std::string> on_device_cleanup(const TextHooks& hooks, const std::string& text,
                                             const settings::AppSettings& s) {
  const std::string system = settings::prepare_cleanup_prompt(s.post_process_prompts);
  if (!hooks.is_apple_intelligence_available || hooks.is_apple_intelligence_available() != 1 ||
      !hooks.cleanup_with_apple_intelligence) {
    log::debug(kCleanup, "AI cleanup skipped: Apple Intelligence is not available");
    return std::nullopt;
  }
  auto answer =
      hooks.cleanup_with_apple_intelligence(system, tagged(text), 0, on_device_time_limit(text), true);
  if (!answer) {
    log::warn(kCleanup, "AI cleanup kept the dictation: {}", answer.message());
    return std::nullopt;
  }
  return verified(hooks, text, *answer);
}

// The metered cloud tidy.
std::optional<std::string> metered_tidy(const PostProcessEnv& env, const std::string& text,
                                        const settings::AppSettings& s) {
  const TextHooks& hooks = env.text;
  if (paste::split_words(text).size() > 3000) {
    log::warn(kCleanup, "AI cleanup kept the dictation: it is too long to check");
    return std::nullopt;
  }
  if (!env.cloud.cloud_tidy) {
    log::warn(kCleanup, "AI cleanup kept the dictation: the metered tidy is not available in this build");
    return std::nullopt;
  }
  auto answer = env.cloud.cloud_tidy(std::chrono::seconds(5), text, s.selected_language);
  if (!answer) return std::nullopt;
  return verified(hooks, text, paste::strip_invisible_chars(paste::strip_think_block(*answer)));
}

// The hosted clean-up with the default prompt, within five seconds.
std::optional<std::string> hosted_cleanup(const TextHooks& hooks,
                                          const settings::PostProcessProvider& provider,
                                          const std::string& model, const std::string& text,
                                          const settings::AppSettings& s) {
  const std::string& pid = provider.id;
  const std::string key = map_value(s.post_process_api_keys, pid);
  const std::string system = settings::prepare_cleanup_prompt(s.post_process_prompts);
  if (trim(key).empty()) {
    log::warn(kCleanup, "AI cleanup kept the dictation: there is no key");
    return std::nullopt;
  }
  if (!hooks.send_chat_completion) {
    log::warn(kCleanup, "AI cleanup kept the dictation: there is no chat client in this build");
    return std::nullopt;
  }
  ChatRequest req{provider, key, model, system, tagged(text), std::nullopt, true, std::chrono::seconds(5)};
  auto answer = call_within(hooks, req, std::chrono::seconds(5));
  if (!answer) {
    log::warn(kCleanup, "AI cleanup kept the dictation: no answer in time");
    return std::nullopt;
  }
  if (!*answer) {
    log::warn(kCleanup, "AI cleanup kept the dictation: {}", answer->message());
    return std::nullopt;
  }
  if (!(*answer)->content) {
    log::warn(kCleanup, "AI cleanup kept the dictation: the answer was empty");
    return std::nullopt;
  }
  return verified(hooks, text, paste::strip_invisible_chars(paste::strip_think_block(*(*answer)->content)));
}

// The user's own prompt on the device; the model's field holds the answer's length limit.
std::optional<std::string> on_device_prompt(const TextHooks& hooks, const std::string& model,
                                            const std::string& system, const std::string& text) {
  if (!hooks.is_apple_intelligence_available || hooks.is_apple_intelligence_available() != 1 ||
      !hooks.cleanup_with_apple_intelligence) {
    log::debug(kTarget, "Apple Intelligence selected but not currently available on this device");
    return std::nullopt;
  }
  int32_t limit = 0;
  try {
    size_t used = 0;
    const std::string m(trim(model));
    const long v = std::stol(m, &used, 10);
    if (used == m.size() && v >= INT32_MIN && v <= INT32_MAX) limit = int32_t(v);
  } catch (...) {
    limit = 0;
  }
  auto answer = hooks.cleanup_with_apple_intelligence(system, text, limit, std::chrono::seconds(30), false);
  if (!answer) {
    log::error(kTarget, "Apple Intelligence post-processing failed: {}", answer.message());
    return std::nullopt;
  }
  if (trim(*answer).empty()) {
    log::debug(kTarget, "Apple Intelligence returned an empty response");
    return std::nullopt;
  }
  std::string out = paste::strip_invisible_chars(*answer);
  log::debug(kTarget, "Apple Intelligence post-processing succeeded. Output length: {} chars", out.size());
  return out;
}

// The user's own prompt with the answer asked for as JSON. Nothing when the provider refused the
// form: the template request follows then.
std::optional<std::optional<std::string>> structured_prompt(const TextHooks& hooks,
                                                            const settings::PostProcessProvider& provider,
                                                            const std::string& key, const std::string& model,
                                                            const std::string& system,
                                                            const std::string& text, bool reasoning_off) {
  const std::string& pid = provider.id;
  if (!hooks.send_chat_completion) {
    log::warn(kTarget, "LLM post-processing is not available in this build; the dictation stays as it is");
    return std::optional<std::string>();
  }
  auto answer = hooks.send_chat_completion(
      {provider, key, model, system, text, transcription_schema(), reasoning_off, {}});
  if (!answer) {
    log::warn(kTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", pid,
              answer.message());
  } else if (!answer->content) {
    log::error(kTarget, "LLM API response has no content");
    return std::optional<std::string>();
  } else {
    const StructuredAnswer read = read_structured_answer(*answer->content);
    if (read.kind == StructuredAnswer::Kind::not_json) {
      // An answer that is not the asked-for JSON is not pasted: it may be anything the model said.
      log::error(kTarget,
                 "Failed to parse structured output JSON: the answer is not JSON. Keeping the dictation.");
      return std::optional<std::string>();
    }
    if (read.kind == StructuredAnswer::Kind::text) {
      log::debug(kTarget,
                 "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
                 pid, read.text.size());
      return read.text;
    }
    log::error(kTarget, "Structured output response missing 'transcription' field; keeping the dictation");
    return std::optional<std::string>();
  }
  return std::nullopt;
}

// The user's own prompt as a template: the dictation in place of the placeholder.
std::optional<std::string> template_prompt(const TextHooks& hooks,
                                           const settings::PostProcessProvider& provider,
                                           const std::string& key, const std::string& model,
                                           const std::string& prompt_text, const std::string& text,
                                           bool reasoning_off) {
  const std::string& pid = provider.id;
  // Template request. A prompt without the placeholder would never show the model the dictation,
  // so the prompt then goes as the instructions and the dictation as the message.
  if (!hooks.send_chat_completion) {
    log::warn(kTarget, "LLM post-processing is not available in this build; the dictation stays as it is");
    return std::nullopt;
  }
  ChatRequest req{provider, key, model, std::nullopt, "", std::nullopt, reasoning_off, {}};
  if (prompt_text.find(settings::kOutputPlaceholder) != std::string::npos) {
    std::string processed;
    const std::string& p = prompt_text;
    size_t i = 0;
    for (size_t at; (at = p.find(settings::kOutputPlaceholder, i)) != std::string::npos;
         i = at + settings::kOutputPlaceholder.size())
      processed += p.substr(i, at - i) + text;
    processed += p.substr(i);
    req.user_message = std::move(processed);
  } else {
    req.system_prompt = std::string(trim(prompt_text));
    req.user_message = tagged(text);
  }
  log::debug(kTarget, "Processed prompt length: {} chars", req.user_message.size());
  auto answer = hooks.send_chat_completion(req);
  if (!answer) {
    log::error(kTarget,
               "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
               pid, answer.message());
    return std::nullopt;
  }
  if (!answer->content) {
    log::error(kTarget, "LLM API response has no content");
    return std::nullopt;
  }
  std::string out = paste::strip_invisible_chars(paste::strip_think_block(*answer->content));
  log::debug(kTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", pid,
             out.size());
  return out;
}

}  // namespace

std::optional<std::string> post_process_with_llm(const PostProcessEnv& env, const std::string& text,
                                                 const settings::AppSettings& s) {
  const TextHooks& hooks = env.text;
  if (trim(text).empty()) {
    log::debug(kTarget, "Post-processing skipped because the transcription is empty");
    return std::nullopt;
  }
  const settings::PostProcessProvider* provider = nullptr;
  for (const auto& p : s.post_process_providers)
    if (p.id == s.post_process_provider_id) provider = &p;
  if (!provider) {
    log::debug(kTarget, "Post-processing enabled but no provider is selected");
    return std::nullopt;
  }
  const std::string& pid = provider->id;
  const std::string model = map_value(s.post_process_models, pid);
  if (trim(model).empty()) {
    log::debug(kTarget, "Post-processing skipped because provider '{}' has no model configured", pid);
    return std::nullopt;
  }
  const bool default_prompt = default_prompt_selected(s);
  if (pid == "apple_intelligence" && default_prompt) return on_device_cleanup(hooks, text, s);
  if (s.post_process_enabled && s.post_process_provider_id == "cerebras") return metered_tidy(env, text, s);
  if ((pid == "groq" || pid == "cerebras") && default_prompt)
    return hosted_cleanup(hooks, *provider, model, text, s);

  // The general road: the user's own prompt.
  const auto& selected = s.post_process_selected_prompt_id;
  if (!selected || selected->empty()) {
    log::debug(kTarget, "Post-processing skipped because no prompt is selected");
    return std::nullopt;
  }
  const settings::LLMPrompt* prompt = find_prompt(s.post_process_prompts, *selected);
  if (!prompt) {
    log::debug(kTarget, "Post-processing skipped because prompt '{}' was not found", *selected);
    return std::nullopt;
  }
  if (trim(prompt->prompt).empty()) {
    log::debug(kTarget, "Post-processing skipped because the selected prompt is empty");
    return std::nullopt;
  }
  log::debug(kTarget, "Starting LLM post-processing with provider '{}' (model: {})", pid, model);
  const std::string key = map_value(s.post_process_api_keys, pid);
  const bool reasoning_off = pid == "openrouter" || pid == "custom";
  if (provider->supports_structured_output) {
    log::debug(kTarget, "Using structured outputs for provider '{}'", pid);
    const std::string system = settings::prompt_without_placeholder(prompt->prompt);
    if (pid == "apple_intelligence") return on_device_prompt(hooks, model, system, text);
    if (auto answered = structured_prompt(hooks, *provider, key, model, system, text, reasoning_off))
      return *answered;
  }
  return template_prompt(hooks, *provider, key, model, prompt->prompt, text, reasoning_off);
}

ProcessedTranscript post_process_transcript(const PostProcessEnv& env, const std::string& text,
                                            bool post_process) {
  settings::AppSettings s = env.load_settings ? env.load_settings() : settings::AppSettings{};
  apply_provider_override(s);
  ProcessedTranscript out{text, std::nullopt, std::nullopt};

  const std::string language = env.effective_language ? env.effective_language(s) : s.selected_language;
  if (language == "zh-Hans" || language == "zh-Hant") {
    log::debug(kTarget, "Starting Chinese variant conversion for language {}", language);
    const std::string_view scheme = language == "zh-Hans" ? "tw2sp" : "s2tw";
    Result<std::string> converted = env.text.convert_chinese
                                        ? env.text.convert_chinese(out.text, scheme)
                                        : Result<std::string>(make_error("no converter in this build"));
    if (!converted) {
      log::error(kTarget,
                 "Failed to initialize the OpenCC converter: {}. Falling back to original transcription.",
                 converted.message());
    } else {
      log::debug(kTarget, "Chinese variant conversion completed: {} bytes in, {} bytes out", out.text.size(),
                 converted->size());
      out.text = std::move(*converted);
    }
  } else {
    log::debug(kTarget, "effective language is not Simplified or Traditional Chinese; skipping conversion");
  }

  if (!post_process) {
    if (out.text != text) out.post_processed_text = out.text;
    return out;
  }
  if (auto tidied = post_process_with_llm(env, out.text, s)) {
    out.post_processed_text = *tidied;
    out.text = *tidied;
    if (s.post_process_selected_prompt_id)
      if (const auto* p = find_prompt(s.post_process_prompts, *s.post_process_selected_prompt_id))
        out.post_process_prompt = p->prompt;
  }
  return out;
}

}  // namespace pravik::dictation
