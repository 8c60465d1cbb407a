// The decoder key/value cache as the audio-language-model families keep it: a graph builder's check
// that the cache holds the rows it will read, the run's cache reused or made anew, the batch's cache
// kept for the same batch, and the out-of-memory messages most families share. Each message opens
// with the family's own words, as the rest of its log does.
#pragma once

#include <ggml-backend.h>

#include <cstdint>

#include "blocks/causal_lm.h"

namespace transcribe::family {

// The cache's shape: key/value heads, each head's width, layers, and the element type (0 F16).
struct KvShape {
  int n_kv_heads = 0;
  int head_dim = 0;
  int n_layers = 0;
  int kv_type = 0;
};

// False, after logging "<who>: kv_cache not initialized", when the cache has no buffers.
bool kv_ready(const blocks::KvCache& kv, const char* who);

// False, after logging "<who>: <rows_name>=<rows> exceeds <limit_name>=<capacity>", when the cache
// holds fewer than rows rows.
bool kv_fits(const blocks::KvCache& kv, int rows, const char* who, const char* rows_name,
             const char* limit_name);

// kv_ready, then kv_fits.
bool kv_holds(const blocks::KvCache& kv, int rows, const char* who, const char* rows_name,
              const char* limit_name);

// A run's cache of at least capacity rows, cleared and with nothing used: the one kv holds when it
// is that large, else a new one of exactly capacity rows. False (kv released) when that allocation
// fails; the caller logs it.
bool reuse_or_alloc_kv(blocks::KvCache& kv, ggml_backend_t backend, int capacity, const KvShape& shape);

// A batch's cache of n sequences of capacity rows, kept with its count and capacity between batches:
// reused (cleared) only for the same count and capacity, else made anew. False (released, the count
// and capacity 0) when the allocation fails; the caller logs it.
struct BatchedKv {
  blocks::KvCache& kv;
  int32_t& n;
  int32_t& capacity;
};
bool reuse_or_alloc_batched_kv(BatchedKv cache, ggml_backend_t backend, int capacity, int n,
                               const KvShape& shape);

// A new session's cache of rows rows: TRANSCRIBE_OK, or TRANSCRIBE_ERR_OUT_OF_MEMORY after logging
// "<family> init_context: KV cache allocation failed (n_ctx=R, H kv-heads x D head-dim x L layers)
// — out of memory."
int alloc_session_kv(blocks::KvCache& kv, ggml_backend_t backend, int rows, const KvShape& shape,
                     const char* family);

// The messages most families log when a run's or a batch's cache cannot be allocated; each returns
// TRANSCRIBE_ERR_OUT_OF_MEMORY. The run's is the session's with how to get by; the batch's names
// the rows and utterances.
int run_kv_failed(const char* family, int rows, const KvShape& shape);
int batched_kv_failed(const char* family, int rows, int n);

}  // namespace transcribe::family
