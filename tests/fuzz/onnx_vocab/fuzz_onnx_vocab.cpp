// Token and vocabulary files from a model folder: the vocabulary list, the token map with its
// Base64 layer and Canary's vocabulary must take any bytes without reading out of bounds or
// sizing a list by an absurd id.
#include <cstdint>
#include <string_view>

#include "onnx/canary/canary.h"
#include "onnx/decode/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vocab = pravik::onnx::parse_vocab_text(text);
  if (vocab.ok()) (void)pravik::onnx::invert_vocab(vocab->texts, 0);
  auto tokens = pravik::onnx::parse_token_text(text);
  pravik::onnx::decode_base64_tokens(tokens);
  (void)pravik::onnx::parse_canary_vocab(text);
  return 0;
}
