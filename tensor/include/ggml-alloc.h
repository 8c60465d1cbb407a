/* Allocation of a context's tensors in backend buffers.
 *
 * ggml_backend_alloc_ctx_tensors gives every tensor of a no_alloc context that has no data yet a place
 * in one new buffer of the backend (views get their data from their source). The graph allocator
 * (ggml_gallocr) places the tensors of a graph in one buffer that it grows as graphs need.
 */
#ifndef PRAVIK_TENSOR_GGML_ALLOC_H
#define PRAVIK_TENSOR_GGML_ALLOC_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ggml_backend_buffer_type* ggml_backend_buffer_type_t;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend* ggml_backend_t;
typedef uint8_t ggml_guid[16];
typedef ggml_guid* ggml_guid_t;

/* Graph allocator. */
typedef struct ggml_gallocr* ggml_gallocr_t;

GGML_API ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft);
GGML_API void ggml_gallocr_free(ggml_gallocr_t galloc);
GGML_API bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph* graph);
GGML_API bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph* graph);
GGML_API size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id);

/* NULL (with a message) when a tensor's size overflows or memory cannot be had; a context whose
 * tensors all have data already gives NULL without a message (nothing was allocated). */
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context* ctx,
                                                                        ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context* ctx,
                                                              ggml_backend_t backend);

#ifdef __cplusplus
}
#endif

#endif /* PRAVIK_TENSOR_GGML_ALLOC_H */
