// The encoder-decoder key/value cache: allocation on a backend, and release.
#include "blocks/encdec_kv_cache.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include "blocks/block_log.h"

namespace transcribe::blocks {

bool encdec_kv_cache_init(EncDecKvCache& c, ggml_backend* backend, int n_ctx, int t_enc, int d, int n_layers,
                          int n_seq, int kv_type, const char* family) {
  const bool batched = n_seq > 1;
  if (kv_type != 0 && kv_type != 1) {
    if (batched)
      block_log(kBlockLogError, "%s kv_cache(batched): unsupported kv_type", family);
    else
      block_log(kBlockLogError, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family, kv_type);
    return false;
  }
  if (n_seq < 1) n_seq = 1;
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) {
    if (!batched) block_log(kBlockLogError, "%s kv_cache: ggml_init failed", family);
    return false;
  }
  const ggml_type t = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t self_n = static_cast<int64_t>(n_ctx) * d * n_layers * n_seq;
  const int64_t cross_n = static_cast<int64_t>(t_enc) * d * n_layers * n_seq;
  c.self_k = ggml_new_tensor_1d(c.ctx, t, self_n);
  c.self_v = ggml_new_tensor_1d(c.ctx, t, self_n);
  c.cross_k = ggml_new_tensor_1d(c.ctx, t, cross_n);
  c.cross_v = ggml_new_tensor_1d(c.ctx, t, cross_n);
  const bool made = c.self_k && c.self_v && c.cross_k && c.cross_v;
  if (made) {
    ggml_set_name(c.self_k, "kv_self_k");
    ggml_set_name(c.self_v, "kv_self_v");
    ggml_set_name(c.cross_k, "kv_cross_k");
    ggml_set_name(c.cross_v, "kv_cross_v");
  }
  c.buffer = made ? ggml_backend_alloc_ctx_tensors(c.ctx, backend) : nullptr;
  if (c.buffer == nullptr) {
    if (!batched) block_log(kBlockLogError, "%s kv_cache: buffer alloc failed", family);
    ggml_free(c.ctx);
    c.ctx = nullptr;
    c.self_k = c.self_v = c.cross_k = c.cross_v = nullptr;
    return false;
  }
  ggml_backend_buffer_clear(c.buffer, 0);
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  c.n_past = c.n_past_alt = 0;
  c.cross_ready = false;
  c.n_seq = n_seq;
  return true;
}

void encdec_kv_cache_free(EncDecKvCache& c) {
  if (c.buffer != nullptr) ggml_backend_buffer_free(c.buffer);
  c.buffer = nullptr;
  if (c.ctx != nullptr) ggml_free(c.ctx);
  c.ctx = nullptr;
  c.self_k = c.self_v = c.cross_k = c.cross_v = nullptr;
  c.n_past = c.n_past_alt = 0;
  c.t_enc = 0;
  c.n_seq = 1;
  c.cross_ready = false;
}

}  // namespace transcribe::blocks
