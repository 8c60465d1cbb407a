// The on-device language-model bridge: three C entry points the tidy calls. This system has no
// on-device model, so the bridge reports itself unavailable and every request answers an error
// record; the record's layout and ownership rules are kept so a real bridge can take its place.
#pragma once

#include <cstdint>

extern "C" {

struct AppleLLMResponse {
  char* response;  // strdup'ed answer, null unless success is 1
  int32_t success;
  char* error;  // strdup'ed error text, null when success is 1
};

int32_t is_apple_intelligence_available(void);
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* text,
                                                        int32_t max_tokens, int32_t timeout_ms,
                                                        int32_t plain_text);
void free_apple_llm_response(AppleLLMResponse* response);
}

namespace pravik::paste {
// The page command check_apple_intelligence_available.
bool check_apple_intelligence_available();
}  // namespace pravik::paste
