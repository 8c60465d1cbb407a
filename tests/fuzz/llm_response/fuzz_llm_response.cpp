// Chat-completion and model-list answers come from servers the user names: any body must give a
// text, nothing or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/paste/llm_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)pravik::paste::parse_chat_completion_body(body);
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded()) (void)pravik::paste::collect_model_names(doc);
  return 0;
}
