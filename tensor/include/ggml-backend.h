/* Devices, backends, buffers and the scheduler of the tensor engine.
 *
 * One registry ("CPU") with one device ("CPU", type GGML_BACKEND_DEVICE_TYPE_CPU) is built on the
 * first query. Every buffer lives in host memory; the scheduler places every node on the first
 * backend of its list that is a CPU backend, allocates graph tensors in one compute buffer per
 * scheduler (grown as needed, reused between graphs) and computes on that backend's threads.
 * Errors follow the convention of ggml.h: NULL, false or GGML_STATUS_FAILED with a message in
 * ggml_get_last_error(); nothing aborts.
 */
#ifndef PRAVIK_TENSOR_GGML_BACKEND_H
#define PRAVIK_TENSOR_GGML_BACKEND_H

#include "ggml-alloc.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ggml_backend_buffer_type* ggml_backend_buffer_type_t;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend_event* ggml_backend_event_t;
typedef struct ggml_backend* ggml_backend_t;
typedef void* ggml_backend_graph_plan_t;
typedef struct ggml_backend_reg* ggml_backend_reg_t;
typedef struct ggml_backend_device* ggml_backend_dev_t;

/* ---- buffer types ---- */

GGML_API const char* ggml_backend_buft_name(ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size);
GGML_API size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft);
GGML_API size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft);
GGML_API size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft,
                                                 const struct ggml_tensor* tensor);
GGML_API bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_dev_t ggml_backend_buft_get_device(ggml_backend_buffer_type_t buft);

/* ---- buffers ---- */

enum ggml_backend_buffer_usage {
  GGML_BACKEND_BUFFER_USAGE_ANY = 0,
  GGML_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
  GGML_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

GGML_API const char* ggml_backend_buffer_name(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_free(ggml_backend_buffer_t buffer); /* NULL is ignored */
GGML_API void* ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer);
GGML_API enum ggml_status ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer,
                                                          struct ggml_tensor* tensor);
GGML_API size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer,
                                                   const struct ggml_tensor* tensor);
/* Sets every byte of the buffer to value. */
GGML_API void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value);
GGML_API bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer,
                                            enum ggml_backend_buffer_usage usage);
GGML_API enum ggml_backend_buffer_usage ggml_backend_buffer_get_usage(ggml_backend_buffer_t buffer);
GGML_API ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer);

/* Copies tensor data between backends (same shape and type). */
GGML_API void ggml_backend_tensor_copy(struct ggml_tensor* src, struct ggml_tensor* dst);

/* ---- backends ---- */

GGML_API ggml_guid_t ggml_backend_guid(ggml_backend_t backend);
GGML_API const char* ggml_backend_name(ggml_backend_t backend); /* "CPU" */
GGML_API void ggml_backend_free(ggml_backend_t backend);        /* NULL is ignored */

GGML_API ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t ggml_backend_get_alignment(ggml_backend_t backend);
GGML_API size_t ggml_backend_get_max_size(ggml_backend_t backend);

/* Copy between host memory and tensor data, offset and size in bytes. A tensor without data or a
 * range past its end is refused with a message (nothing is copied). */
GGML_API void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor* tensor,
                                            const void* data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor* tensor,
                                            void* data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_set(struct ggml_tensor* tensor, const void* data, size_t offset,
                                      size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor* tensor, void* data, size_t offset,
                                      size_t size);
GGML_API void ggml_backend_tensor_memset(struct ggml_tensor* tensor, uint8_t value, size_t offset,
                                         size_t size);

GGML_API void ggml_backend_synchronize(ggml_backend_t backend);

GGML_API enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* cgraph);
GGML_API enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend,
                                                           struct ggml_cgraph* cgraph);

GGML_API bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor* op);
GGML_API bool ggml_backend_supports_buft(ggml_backend_t backend, ggml_backend_buffer_type_t buft);
GGML_API bool ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor* op);

GGML_API ggml_backend_dev_t ggml_backend_get_device(ggml_backend_t backend);

/* Sets the thread count of a CPU backend (n < 1 means the hardware thread count); others ignore it. */
GGML_API void ggml_backend_set_n_threads(ggml_backend_t backend, int n_threads);

/* ---- devices ---- */

enum ggml_backend_dev_type {
  GGML_BACKEND_DEVICE_TYPE_CPU = 0,
  GGML_BACKEND_DEVICE_TYPE_GPU = 1,
  GGML_BACKEND_DEVICE_TYPE_IGPU = 2,
  GGML_BACKEND_DEVICE_TYPE_ACCEL = 3,
};

struct ggml_backend_dev_caps {
  bool async;
  bool host_buffer;
  bool buffer_from_host_ptr;
  bool events;
};

struct ggml_backend_dev_props {
  const char* name;
  const char* description;
  size_t memory_free;
  size_t memory_total;
  enum ggml_backend_dev_type type;
  const char* device_id; /* NULL for the CPU */
  struct ggml_backend_dev_caps caps;
};

GGML_API const char* ggml_backend_dev_name(ggml_backend_dev_t device);
GGML_API const char* ggml_backend_dev_description(ggml_backend_dev_t device);
GGML_API void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t* free, size_t* total);
GGML_API enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device);
GGML_API void ggml_backend_dev_get_props(ggml_backend_dev_t device, struct ggml_backend_dev_props* props);
GGML_API ggml_backend_reg_t ggml_backend_dev_backend_reg(ggml_backend_dev_t device);
/* params: NULL or a text the CPU device ignores. */
GGML_API ggml_backend_t ggml_backend_dev_init(ggml_backend_dev_t device, const char* params);
GGML_API ggml_backend_buffer_type_t ggml_backend_dev_buffer_type(ggml_backend_dev_t device);
GGML_API ggml_backend_buffer_type_t ggml_backend_dev_host_buffer_type(ggml_backend_dev_t device);
GGML_API ggml_backend_buffer_t ggml_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr,
                                                                     size_t size, size_t max_tensor_size);
GGML_API bool ggml_backend_dev_supports_op(ggml_backend_dev_t device, const struct ggml_tensor* op);
GGML_API bool ggml_backend_dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft);
GGML_API bool ggml_backend_dev_offload_op(ggml_backend_dev_t device, const struct ggml_tensor* op);

/* ---- registries ---- */

GGML_API const char* ggml_backend_reg_name(ggml_backend_reg_t reg);
GGML_API size_t ggml_backend_reg_dev_count(ggml_backend_reg_t reg);
GGML_API ggml_backend_dev_t ggml_backend_reg_dev_get(ggml_backend_reg_t reg, size_t index);
/* The CPU registry answers "ggml_backend_set_n_threads", "ggml_backend_cpu_set_threadpool",
 * "ggml_threadpool_new", "ggml_threadpool_free", "ggml_backend_dev_get_extra_bufts" (none) and
 * "ggml_backend_get_features"; NULL for other names. */
GGML_API void* ggml_backend_reg_get_proc_address(ggml_backend_reg_t reg, const char* name);

/* Function types of the procedures above. */
typedef void (*ggml_backend_set_n_threads_t)(ggml_backend_t backend, int n_threads);
typedef ggml_backend_buffer_type_t* (*ggml_backend_dev_get_extra_bufts_t)(ggml_backend_dev_t device);
struct ggml_backend_feature {
  const char* name;
  const char* value;
};
typedef struct ggml_backend_feature* (*ggml_backend_get_features_t)(ggml_backend_reg_t reg);

GGML_API void ggml_backend_register(ggml_backend_reg_t reg);
GGML_API void ggml_backend_device_register(ggml_backend_dev_t device);

GGML_API size_t ggml_backend_reg_count(void);
GGML_API ggml_backend_reg_t ggml_backend_reg_get(size_t index);
GGML_API ggml_backend_reg_t ggml_backend_reg_by_name(const char* name);

GGML_API size_t ggml_backend_dev_count(void);
GGML_API ggml_backend_dev_t ggml_backend_dev_get(size_t index); /* NULL out of range */
GGML_API ggml_backend_dev_t ggml_backend_dev_by_name(const char* name);
GGML_API ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type);

GGML_API ggml_backend_t ggml_backend_init_by_name(const char* name, const char* params);
/* The first device of the type, initialised; NULL when there is none (every type but CPU here). */
GGML_API ggml_backend_t ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char* params);
GGML_API ggml_backend_t ggml_backend_init_best(void);

/* Dynamic loading of backends is not offered: these load nothing. */
GGML_API ggml_backend_reg_t ggml_backend_load(const char* path);
GGML_API void ggml_backend_unload(ggml_backend_reg_t reg);
GGML_API void ggml_backend_load_all(void);
GGML_API void ggml_backend_load_all_from_path(const char* dir_path);

/* ---- scheduler ---- */

typedef struct ggml_backend_sched* ggml_backend_sched_t;

/* Called for every node while a graph is computed: first with ask true (answer whether the node's
 * result is wanted), then, for wanted nodes, with ask false after the node is computed (answer false
 * to stop the computation, which then returns GGML_STATUS_ABORTED). */
typedef bool (*ggml_backend_sched_eval_callback)(struct ggml_tensor* t, bool ask, void* user_data);

/* backends: n_backends handles (at least one CPU backend); bufts NULL or per backend; graph_size the
 * largest graph (nodes) it will see. parallel and op_offload are accepted and have no effect here. */
GGML_API ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t* backends,
                                                     ggml_backend_buffer_type_t* bufts, int n_backends,
                                                     size_t graph_size, bool parallel, bool op_offload);
GGML_API void ggml_backend_sched_free(ggml_backend_sched_t sched); /* NULL is ignored */

/* Sizes the compute buffer for a graph (allocating nothing in the graph). */
GGML_API bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph* measure_graph);

GGML_API int ggml_backend_sched_get_n_backends(ggml_backend_sched_t sched);
GGML_API ggml_backend_t ggml_backend_sched_get_backend(ggml_backend_sched_t sched, int i);
GGML_API int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched);
GGML_API int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched);
GGML_API size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend);

GGML_API void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor* node,
                                                    ggml_backend_t backend);
GGML_API ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched,
                                                              struct ggml_tensor* node);

/* Gives data to every tensor of the graph that has none (inputs, intermediates, outputs). False
 * (with a message) for a failed graph or when memory cannot be had. */
GGML_API bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph* graph);
/* Allocates the graph first when alloc_graph was not called for it since the last reset. */
GGML_API enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched,
                                                           struct ggml_cgraph* graph);
GGML_API enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched,
                                                                 struct ggml_cgraph* graph);
GGML_API void ggml_backend_sched_synchronize(ggml_backend_sched_t sched);

/* Forgets the graph allocated last; its tensors' data must no longer be used. */
GGML_API void ggml_backend_sched_reset(ggml_backend_sched_t sched);

GGML_API void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched,
                                                   ggml_backend_sched_eval_callback callback,
                                                   void* user_data);

/* ---- utilities ---- */

/* Computes a graph on the backend the scheduler would pick, without one. */
GGML_API bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2,
                                                 struct ggml_cgraph* graph, void* callback, void* user_data);

/* Puts a tensor into a buffer at addr (addr inside the buffer); the view form gives a view its data. */
GGML_API enum ggml_status ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor,
                                                    void* addr);
GGML_API enum ggml_status ggml_backend_view_init(struct ggml_tensor* tensor);

/* The CPU buffer type and buffers over caller memory. */
GGML_API ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void);
GGML_API ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void* ptr, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* PRAVIK_TENSOR_GGML_BACKEND_H */
