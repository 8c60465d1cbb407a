// The key/value cache of the encoder-decoder families that keep cross-attention entries beside the
// self-attention ones: four one-dimensional tensors in one zeroed backend buffer. Self entries of
// layer l, sequence s, position p start at ((l * n_seq + s) * n_ctx + p) * D; cross entries of frame
// t at ((l * n_seq + s) * t_enc + t) * D. Messages name the family that owns the cache.
#pragma once

#include <cstdint>

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::blocks {

struct EncDecKvCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer* buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_past_alt = 0;
  int32_t t_enc = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;
};

// Allocates n_seq sequences of n_ctx self positions and t_enc cross frames of width d for n_layers
// layers, F32 (kv_type 0) or F16 (1). False after logging "<family> kv_cache: ..." (for a single
// sequence) or "<family> kv_cache(batched): unsupported kv_type"; the cache is left empty.
bool encdec_kv_cache_init(EncDecKvCache& cache, ggml_backend* backend, int n_ctx, int t_enc, int d,
                          int n_layers, int n_seq, int kv_type, const char* family);
// Frees the buffer and context and resets every field (n_seq 1).
void encdec_kv_cache_free(EncDecKvCache& cache);

}  // namespace transcribe::blocks
