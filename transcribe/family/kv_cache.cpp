// The decoder cache's checks, reuse and failure messages shared by the families (see kv_cache.h).
#include "family/kv_cache.h"

#include "core/log.h"
#include "transcribe.h"

namespace transcribe::family {

bool kv_ready(const blocks::KvCache& kv, const char* who) {
  if (kv.k != nullptr && kv.v != nullptr) return true;
  log_printf(LOG_ERROR, "%s: kv_cache not initialized", who);
  return false;
}

bool kv_fits(const blocks::KvCache& kv, int rows, const char* who, const char* rows_name,
             const char* limit_name) {
  if (kv.capacity >= rows) return true;
  log_printf(LOG_ERROR, "%s: %s=%d exceeds %s=%d", who, rows_name, rows, limit_name, kv.capacity);
  return false;
}

bool kv_holds(const blocks::KvCache& kv, int rows, const char* who, const char* rows_name,
              const char* limit_name) {
  return kv_ready(kv, who) && kv_fits(kv, rows, who, rows_name, limit_name);
}

bool reuse_or_alloc_kv(blocks::KvCache& kv, ggml_backend_t backend, int capacity, const KvShape& shape) {
  if (kv.k != nullptr && kv.capacity >= capacity) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_kv_used = 0;
    return true;
  }
  kv.release();
  return blocks::causal_lm::kv_init(kv, backend, capacity, shape.n_kv_heads, shape.head_dim, shape.n_layers,
                                    shape.kv_type);
}

bool reuse_or_alloc_batched_kv(BatchedKv cache, ggml_backend_t backend, int capacity, int n,
                               const KvShape& shape) {
  if (cache.kv.k != nullptr && cache.n == n && cache.capacity == capacity) {
    ggml_backend_buffer_clear(cache.kv.buffer, 0);
    return true;
  }
  cache.kv.release();
  cache.n = cache.capacity = 0;
  if (!blocks::causal_lm::kv_init_batched(cache.kv, backend, capacity, shape.n_kv_heads, shape.head_dim,
                                          shape.n_layers, n, shape.kv_type))
    return false;
  cache.n = n;
  cache.capacity = capacity;
  return true;
}

int alloc_session_kv(blocks::KvCache& kv, ggml_backend_t backend, int rows, const KvShape& shape,
                     const char* family) {
  if (blocks::causal_lm::kv_init(kv, backend, rows, shape.n_kv_heads, shape.head_dim, shape.n_layers,
                                 shape.kv_type))
    return TRANSCRIBE_OK;
  log_printf(LOG_ERROR,
             "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
             "\xE2\x80\x94 out of memory.",
             family, rows, shape.n_kv_heads, shape.head_dim, shape.n_layers);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

int run_kv_failed(const char* family, int rows, const KvShape& shape) {
  log_printf(LOG_ERROR,
             "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
             "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
             family, rows, shape.n_kv_heads, shape.head_dim, shape.n_layers);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

int batched_kv_failed(const char* family, int rows, int n) {
  log_printf(LOG_ERROR,
             "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out "
             "of memory. Lower transcribe_session_params.n_ctx or the batch size.",
             family, rows, n);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe::family
