// The on-device bridge on a system without an on-device language model: never available, and a
// request answers the unavailable error in a record the caller frees.
#include "app/paste/on_device.h"

#include <cstdlib>
#include <cstring>

extern "C" {

int32_t is_apple_intelligence_available(void) {
  return 0;
}

AppleLLMResponse* process_text_with_system_prompt_apple(const char*, const char*, int32_t, int32_t, int32_t) {
  auto* r = static_cast<AppleLLMResponse*>(std::malloc(sizeof(AppleLLMResponse)));
  if (!r) return nullptr;
  r->response = nullptr;
  r->success = 0;
  r->error = strdup("Apple Intelligence is not currently available on this device.");
  return r;
}

void free_apple_llm_response(AppleLLMResponse* response) {
  if (!response) return;
  std::free(response->response);
  std::free(response->error);
  std::free(response);
}
}

namespace pravik::paste {
bool check_apple_intelligence_available() {
  return is_apple_intelligence_available() == 1;
}
}  // namespace pravik::paste
