// The Moonshine families' tokenizer and configuration files: "tokenizer.bin" records,
// "tokenizer.json" and "streaming_config.json", and detokenising with what they yield.
#include <cstdint>
#include <string_view>
#include <vector>

#include "onnx/moonshine/model.h"
#include "onnx/moonshine/streaming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto tokens = pravik::onnx::parse_tokenizer_bin(bytes);
  if (tokens.ok()) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < size && i < 64; ++i) ids.push_back(std::int64_t(data[i]) - 8);
    (void)pravik::onnx::moonshine_streaming_detokenize(*tokens, ids);
  }
  (void)pravik::onnx::parse_tokenizer_json(bytes);
  (void)pravik::onnx::parse_streaming_config_text(bytes);
  return 0;
}
