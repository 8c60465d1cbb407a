// The bytes of a weight matrix of any type the tensor benches time: quantized by the engine where it
// has a quantizer for the type, else (the K-quants) random blocks whose scales are set to sane
// values, which time the same as trained weights.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"

namespace pravik::bench {

inline std::vector<uint8_t> weight_blocks(enum ggml_type type, const float* values, int64_t rows, int64_t K) {
  std::vector<uint8_t> bytes(ggml_row_size(type, K) * static_cast<size_t>(rows));
  if (type == GGML_TYPE_F32) {
    std::memcpy(bytes.data(), values, bytes.size());
    return bytes;
  }
  if (ggml_get_type_traits(type)->from_float_ref != nullptr) {
    ggml_quantize_chunk(type, values, bytes.data(), 0, rows, K, nullptr);
    return bytes;
  }
  uint32_t s = 12345u;
  for (uint8_t& b : bytes) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  const size_t block = ggml_type_size(type);
  // Where each K-quant keeps its F16 scales (d, and dmin where it has one).
  size_t d_at = 0, dmin_at = SIZE_MAX;
  if (type == GGML_TYPE_Q4_K || type == GGML_TYPE_Q5_K) dmin_at = 2;
  if (type == GGML_TYPE_Q6_K) d_at = 208;
  const ggml_fp16_t d = ggml_fp32_to_fp16(0.01f), dmin = ggml_fp32_to_fp16(0.002f);
  for (size_t off = 0; off + block <= bytes.size(); off += block) {
    std::memcpy(bytes.data() + off + d_at, &d, 2);
    if (dmin_at != SIZE_MAX) std::memcpy(bytes.data() + off + dmin_at, &dmin, 2);
  }
  return bytes;
}

}  // namespace pravik::bench
