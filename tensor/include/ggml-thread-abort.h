/* A thread's own abort: asked between the nodes of every graph the calling thread computes whose
   backend has no abort callback of its own, so that a caller stops every graph of a long piece of
   work without passing the callback to each. NULL removes it. A graph it stops ends with
   GGML_STATUS_ABORTED. */
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

GGML_API void ggml_cpu_set_thread_abort_callback(ggml_abort_callback abort_callback,
                                                 void* abort_callback_data);

#ifdef __cplusplus
}
#endif
