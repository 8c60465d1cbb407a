/* Metal queries of the tensor engine. This system has no Metal devices: every backend answers that it
 * is not a Metal backend and supports no GPU family; there is no Metal initialisation. */
#ifndef PRAVIK_TENSOR_GGML_METAL_H
#define PRAVIK_TENSOR_GGML_METAL_H

#include "ggml-backend.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

GGML_API bool ggml_backend_is_metal(ggml_backend_t backend);                          /* false */
GGML_API bool ggml_backend_metal_supports_family(ggml_backend_t backend, int family); /* false */
GGML_API ggml_backend_t ggml_backend_metal_init(void);                                /* NULL */
GGML_API ggml_backend_reg_t ggml_backend_metal_reg(void);                             /* NULL */

#ifdef __cplusplus
}
#endif

#endif /* PRAVIK_TENSOR_GGML_METAL_H */
