/* The CPU backend of the tensor engine: its backend handle, thread count and thread pools, and the
 * direct graph computation without a scheduler.
 *
 * Threads: a CPU backend computes each graph node on up to n_threads threads (default
 * GGML_DEFAULT_N_THREADS, capped at the hardware thread count; ggml_backend_cpu_set_n_threads with
 * n < 1 means all hardware threads). The threads come from one process-wide pool of the engine's own
 * workers, created on first use. A node's work is cut into chunks (rows for element-wise ops, norms,
 * soft-max and conversions; tiles of the output for matrix products, each tile one single-threaded
 * oneDNN GEMM; heads and query blocks for attention) that threads claim one after another. The
 * calling thread always works, and at the end waits only for chunks already being run, so a worker
 * that the system is slow to schedule never holds a computation up (important when many processes
 * or test programs share the cores). Workers spin for a few tens of microseconds between nodes, then
 * sleep. Small nodes run on the calling thread alone.
 * A ggml_threadpool here is a thread-count record: attaching one to a backend makes the backend use
 * its n_threads; priority, CPU masks and polling are accepted and not applied, and pause and resume
 * are accepted.
 * Determinism: for a given thread count every result is the same from run to run. Work split by
 * rows gives the same bits at any thread count; matrix products may differ in the last bits
 * between thread counts, as their tiles change.
 * Several threads may compute different graphs at the same time; they share the pool.
 * The engine calls oneDNN with its OpenMP thread count set to 1 and restores the caller's setting.
 */
#ifndef PRAVIK_TENSOR_GGML_CPU_H
#define PRAVIK_TENSOR_GGML_CPU_H

#include "ggml-backend.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

enum ggml_sched_priority {
  GGML_SCHED_PRIO_LOW = -1,
  GGML_SCHED_PRIO_NORMAL = 0,
  GGML_SCHED_PRIO_MEDIUM,
  GGML_SCHED_PRIO_HIGH,
  GGML_SCHED_PRIO_REALTIME,
};

struct ggml_threadpool_params {
  bool cpumask[GGML_MAX_N_THREADS]; /* accepted, not applied */
  int n_threads;
  enum ggml_sched_priority prio;
  uint32_t poll; /* 0..100; accepted, not applied */
  bool strict_cpu;
  bool paused;
};

GGML_API struct ggml_threadpool_params ggml_threadpool_params_default(int n_threads);
GGML_API void ggml_threadpool_params_init(struct ggml_threadpool_params* p, int n_threads);
GGML_API bool ggml_threadpool_params_match(const struct ggml_threadpool_params* p0,
                                           const struct ggml_threadpool_params* p1);
GGML_API struct ggml_threadpool* ggml_threadpool_new(struct ggml_threadpool_params* params);
GGML_API void ggml_threadpool_free(struct ggml_threadpool* threadpool); /* NULL is ignored */
GGML_API int ggml_threadpool_get_n_threads(struct ggml_threadpool* threadpool);
GGML_API void ggml_threadpool_pause(struct ggml_threadpool* threadpool);
GGML_API void ggml_threadpool_resume(struct ggml_threadpool* threadpool);

/* Function types for looking these up through ggml_backend_reg_get_proc_address. */
typedef struct ggml_threadpool* (*ggml_threadpool_new_t)(struct ggml_threadpool_params* params);
typedef void (*ggml_threadpool_free_t)(struct ggml_threadpool* threadpool);
typedef void (*ggml_backend_cpu_set_threadpool_t)(ggml_backend_t backend, ggml_threadpool_t threadpool);

/* Direct computation: a plan carries the thread count (work memory is managed internally). */
struct ggml_cplan {
  size_t work_size;
  uint8_t* work_data;
  int n_threads;
  struct ggml_threadpool* threadpool;
  ggml_abort_callback abort_callback;
  void* abort_callback_data;
};

GGML_API struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph* cgraph, int n_threads,
                                           struct ggml_threadpool* threadpool);
GGML_API enum ggml_status ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan);
/* Computes a graph whose tensors all have data (a context made with no_alloc false). */
GGML_API enum ggml_status ggml_graph_compute_with_ctx(struct ggml_context* ctx, struct ggml_cgraph* cgraph,
                                                      int n_threads);

/* CPU feature queries. */
GGML_API int ggml_cpu_has_sse3(void);
GGML_API int ggml_cpu_has_avx(void);
GGML_API int ggml_cpu_has_avx2(void);
GGML_API int ggml_cpu_has_f16c(void);
GGML_API int ggml_cpu_has_fma(void);
GGML_API int ggml_cpu_has_avx512(void);
GGML_API int ggml_cpu_has_neon(void);
GGML_API int ggml_cpu_has_arm_fma(void);

GGML_API void ggml_cpu_init(void);
/* Ends and joins the engine's worker threads (started by the first multi-threaded computation, kept
 * for the next); a later computation starts them again. Call only while no computation runs. */
GGML_API void ggml_cpu_release_workers(void);

/* The CPU backend. */
GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool ggml_backend_is_cpu(ggml_backend_t backend);
GGML_API void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);
GGML_API void ggml_backend_cpu_set_threadpool(ggml_backend_t backend_cpu, ggml_threadpool_t threadpool);
GGML_API void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu,
                                                  ggml_abort_callback abort_callback,
                                                  void* abort_callback_data);

GGML_API ggml_backend_reg_t ggml_backend_cpu_reg(void);

#ifdef __cplusplus
}
#endif

#endif /* PRAVIK_TENSOR_GGML_CPU_H */
