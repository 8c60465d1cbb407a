/* The tensor engine: contexts, tensors, compute graphs and the operations that build them.
 *
 * This is the project's own CPU implementation of the tensor programming interface that the
 * speech library is written against, with its names, enumerations and semantics (extents ne[0..3] fastest
 * first, byte strides nb[0..3], views that share data, graphs that are built first and computed later).
 * Device, buffer and scheduler calls are in ggml-backend.h, CPU-only calls in ggml-cpu.h and the
 * GGUF file format in gguf.h.
 *
 * Error convention (this engine never aborts the process on bad input):
 *  - An operation given an incompatible shape, an unsupported type, a NULL input or a context that
 *    has run out of room returns NULL. It records a one-line message, which
 *    ggml_get_last_error() returns (per thread, until the next failure or ggml_clear_last_error()),
 *    and sends it to the log callback at GGML_LOG_LEVEL_ERROR.
 *  - Every operation given a NULL input returns NULL, so a failure propagates to the graph's final
 *    tensor without the builder checking each step.
 *  - ggml_build_forward_expand(graph, NULL) marks the graph as failed; computing a failed graph
 *    (ggml_graph_compute*, ggml_backend_graph_compute, ggml_backend_sched_graph_compute) returns
 *    GGML_STATUS_FAILED without touching any data, and ggml_backend_sched_alloc_graph returns false.
 *  - A node that cannot be computed at run time (for example tensor data that was never allocated)
 *    stops the computation with GGML_STATUS_FAILED and a message.
 *  - Accessors given an index out of range (gguf_get_*, ggml_graph_node) return 0 / NULL and record a
 *    message instead of reading out of bounds.
 *
 * Threads: see ggml-cpu.h. Results are deterministic for a given thread count.
 */
#ifndef PRAVIK_TENSOR_GGML_H
#define PRAVIK_TENSOR_GGML_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_API

#define GGML_FILE_MAGIC 0x67676d6c /* "ggml" */
#define GGML_FILE_VERSION 2

#define GGML_QNT_VERSION 2
#define GGML_QNT_VERSION_FACTOR 1000

#define GGML_MAX_DIMS 4
#define GGML_MAX_PARAMS 2048
#define GGML_MAX_SRC 10
#define GGML_MAX_N_THREADS 512
#define GGML_MAX_OP_PARAMS 64
#define GGML_MAX_NAME 64
#define GGML_DEFAULT_N_THREADS 4
#define GGML_DEFAULT_GRAPH_SIZE 2048
#define GGML_MEM_ALIGN 16
#define GGML_EXIT_SUCCESS 0
#define GGML_EXIT_ABORTED 1

/* Rows of a flash-attention / soft-max mask need no padding in this engine. */
#define GGML_KQ_MASK_PAD 1

#define GGML_ROPE_TYPE_NEOX 2
#define GGML_ROPE_TYPE_MROPE 8
#define GGML_ROPE_TYPE_VISION 24

#define GGML_PAD(x, n) (((x) + (n)-1) & ~((n)-1))

#define GGML_UNUSED(x) (void)(x)

typedef uint16_t ggml_fp16_t;
typedef struct {
  uint16_t bits;
} ggml_bf16_t;

enum ggml_status {
  GGML_STATUS_ALLOC_FAILED = -2,
  GGML_STATUS_FAILED = -1,
  GGML_STATUS_SUCCESS = 0,
  GGML_STATUS_ABORTED = 1,
};

GGML_API const char* ggml_status_to_string(enum ggml_status status);

/* Type numbers are those of the GGUF format. */
enum ggml_type {
  GGML_TYPE_F32 = 0,
  GGML_TYPE_F16 = 1,
  GGML_TYPE_Q4_0 = 2,
  GGML_TYPE_Q4_1 = 3,
  GGML_TYPE_Q5_0 = 6,
  GGML_TYPE_Q5_1 = 7,
  GGML_TYPE_Q8_0 = 8,
  GGML_TYPE_Q8_1 = 9,
  GGML_TYPE_Q2_K = 10,
  GGML_TYPE_Q3_K = 11,
  GGML_TYPE_Q4_K = 12,
  GGML_TYPE_Q5_K = 13,
  GGML_TYPE_Q6_K = 14,
  GGML_TYPE_Q8_K = 15,
  GGML_TYPE_IQ2_XXS = 16,
  GGML_TYPE_IQ2_XS = 17,
  GGML_TYPE_IQ3_XXS = 18,
  GGML_TYPE_IQ1_S = 19,
  GGML_TYPE_IQ4_NL = 20,
  GGML_TYPE_IQ3_S = 21,
  GGML_TYPE_IQ2_S = 22,
  GGML_TYPE_IQ4_XS = 23,
  GGML_TYPE_I8 = 24,
  GGML_TYPE_I16 = 25,
  GGML_TYPE_I32 = 26,
  GGML_TYPE_I64 = 27,
  GGML_TYPE_F64 = 28,
  GGML_TYPE_IQ1_M = 29,
  GGML_TYPE_BF16 = 30,
  GGML_TYPE_TQ1_0 = 34,
  GGML_TYPE_TQ2_0 = 35,
  GGML_TYPE_MXFP4 = 39,
  GGML_TYPE_COUNT = 40,
};

enum ggml_prec {
  GGML_PREC_DEFAULT = 0,
  GGML_PREC_F32 = 10,
};

/* Whole-model weight type codes (the "general.file_type" key). */
enum ggml_ftype {
  GGML_FTYPE_UNKNOWN = -1,
  GGML_FTYPE_ALL_F32 = 0,
  GGML_FTYPE_MOSTLY_F16 = 1,
  GGML_FTYPE_MOSTLY_Q4_0 = 2,
  GGML_FTYPE_MOSTLY_Q4_1 = 3,
  GGML_FTYPE_MOSTLY_Q8_0 = 7,
  GGML_FTYPE_MOSTLY_Q5_0 = 8,
  GGML_FTYPE_MOSTLY_Q5_1 = 9,
  GGML_FTYPE_MOSTLY_Q2_K = 10,
  GGML_FTYPE_MOSTLY_Q3_K = 11,
  GGML_FTYPE_MOSTLY_Q4_K = 12,
  GGML_FTYPE_MOSTLY_Q5_K = 13,
  GGML_FTYPE_MOSTLY_Q6_K = 14,
  GGML_FTYPE_MOSTLY_BF16 = 24,
};

enum ggml_op {
  GGML_OP_NONE = 0,

  GGML_OP_DUP,
  GGML_OP_ADD,
  GGML_OP_ADD1,
  GGML_OP_ACC,
  GGML_OP_SUB,
  GGML_OP_MUL,
  GGML_OP_DIV,
  GGML_OP_SQR,
  GGML_OP_SQRT,
  GGML_OP_LOG,
  GGML_OP_SIN,
  GGML_OP_COS,
  GGML_OP_SUM,
  GGML_OP_SUM_ROWS,
  GGML_OP_MEAN,
  GGML_OP_ARGMAX,
  GGML_OP_COUNT_EQUAL,
  GGML_OP_REPEAT,
  GGML_OP_REPEAT_BACK,
  GGML_OP_CONCAT,
  GGML_OP_SILU_BACK,
  GGML_OP_NORM,
  GGML_OP_RMS_NORM,
  GGML_OP_RMS_NORM_BACK,
  GGML_OP_GROUP_NORM,
  GGML_OP_L2_NORM,

  GGML_OP_MUL_MAT,
  GGML_OP_MUL_MAT_ID,
  GGML_OP_OUT_PROD,

  GGML_OP_SCALE,
  GGML_OP_SET,
  GGML_OP_CPY,
  GGML_OP_CONT,
  GGML_OP_RESHAPE,
  GGML_OP_VIEW,
  GGML_OP_PERMUTE,
  GGML_OP_TRANSPOSE,
  GGML_OP_GET_ROWS,
  GGML_OP_GET_ROWS_BACK,
  GGML_OP_SET_ROWS,
  GGML_OP_DIAG,
  GGML_OP_DIAG_MASK_INF,
  GGML_OP_DIAG_MASK_ZERO,
  GGML_OP_SOFT_MAX,
  GGML_OP_SOFT_MAX_BACK,
  GGML_OP_ROPE,
  GGML_OP_ROPE_BACK,
  GGML_OP_CLAMP,
  GGML_OP_CONV_TRANSPOSE_1D,
  GGML_OP_IM2COL,
  GGML_OP_IM2COL_BACK,
  GGML_OP_CONV_2D,
  GGML_OP_CONV_2D_DW,
  GGML_OP_CONV_TRANSPOSE_2D,
  GGML_OP_POOL_1D,
  GGML_OP_POOL_2D,
  GGML_OP_POOL_2D_BACK,
  GGML_OP_UPSCALE,
  GGML_OP_PAD,
  GGML_OP_PAD_REFLECT_1D,
  GGML_OP_ROLL,
  GGML_OP_ARANGE,
  GGML_OP_TIMESTEP_EMBEDDING,
  GGML_OP_ARGSORT,
  GGML_OP_LEAKY_RELU,

  GGML_OP_FLASH_ATTN_EXT,
  GGML_OP_FLASH_ATTN_BACK,
  GGML_OP_SSM_CONV,
  GGML_OP_SSM_SCAN,
  GGML_OP_WIN_PART,
  GGML_OP_WIN_UNPART,
  GGML_OP_GET_REL_POS,
  GGML_OP_ADD_REL_POS,
  GGML_OP_RWKV_WKV6,
  GGML_OP_GATED_LINEAR_ATTN,
  GGML_OP_RWKV_WKV7,

  GGML_OP_UNARY,

  GGML_OP_MAP_CUSTOM1,
  GGML_OP_MAP_CUSTOM2,
  GGML_OP_MAP_CUSTOM3,

  GGML_OP_CUSTOM,

  GGML_OP_CROSS_ENTROPY_LOSS,
  GGML_OP_CROSS_ENTROPY_LOSS_BACK,
  GGML_OP_OPT_STEP_ADAMW,

  GGML_OP_GLU,
  GGML_OP_FILL,
  GGML_OP_CONV_2D_DW_DIRECT,

  GGML_OP_COUNT,
};

enum ggml_unary_op {
  GGML_UNARY_OP_ABS,
  GGML_UNARY_OP_SGN,
  GGML_UNARY_OP_NEG,
  GGML_UNARY_OP_STEP,
  GGML_UNARY_OP_TANH,
  GGML_UNARY_OP_ELU,
  GGML_UNARY_OP_RELU,
  GGML_UNARY_OP_SIGMOID,
  GGML_UNARY_OP_GELU,
  GGML_UNARY_OP_GELU_QUICK,
  GGML_UNARY_OP_SILU,
  GGML_UNARY_OP_HARDSWISH,
  GGML_UNARY_OP_HARDSIGMOID,
  GGML_UNARY_OP_EXP,
  GGML_UNARY_OP_GELU_ERF,

  GGML_UNARY_OP_COUNT,
};

enum ggml_glu_op {
  GGML_GLU_OP_REGLU,
  GGML_GLU_OP_GEGLU,
  GGML_GLU_OP_SWIGLU,
  GGML_GLU_OP_GEGLU_ERF,
  GGML_GLU_OP_GEGLU_QUICK,

  GGML_GLU_OP_COUNT,
};

enum ggml_object_type {
  GGML_OBJECT_TYPE_TENSOR,
  GGML_OBJECT_TYPE_GRAPH,
  GGML_OBJECT_TYPE_WORK_BUFFER,
};

enum ggml_log_level {
  GGML_LOG_LEVEL_NONE = 0,
  GGML_LOG_LEVEL_DEBUG = 1,
  GGML_LOG_LEVEL_INFO = 2,
  GGML_LOG_LEVEL_WARN = 3,
  GGML_LOG_LEVEL_ERROR = 4,
  GGML_LOG_LEVEL_CONT = 5, /* continues the previous message */
};

enum ggml_tensor_flag {
  GGML_TENSOR_FLAG_INPUT = 1,
  GGML_TENSOR_FLAG_OUTPUT = 2,
  GGML_TENSOR_FLAG_PARAM = 4,
  GGML_TENSOR_FLAG_LOSS = 8,
};

enum ggml_sort_order {
  GGML_SORT_ORDER_ASC,
  GGML_SORT_ORDER_DESC,
};

struct ggml_init_params {
  size_t mem_size;  /* bytes of the context's arena */
  void* mem_buffer; /* caller-owned arena of mem_size bytes, or NULL for one the context allocates */
  bool no_alloc;    /* true: tensors get no data here (a backend buffer or the scheduler gives it) */
};

struct ggml_backend_buffer;

struct ggml_tensor {
  enum ggml_type type;

  struct ggml_backend_buffer* buffer; /* the buffer that holds data, or NULL */

  int64_t ne[GGML_MAX_DIMS]; /* extents, fastest first */
  size_t nb[GGML_MAX_DIMS];  /* strides in bytes: nb[0] = type size, nb[1] = row size (for
                                block types, nb[0] is the block size in bytes) */

  enum ggml_op op;

  /* op parameters (int32 words; floats stored bitwise) */
  int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];

  int32_t flags; /* enum ggml_tensor_flag bits */

  struct ggml_tensor* src[GGML_MAX_SRC];

  /* the tensor whose data this view shares, and the byte offset into it */
  struct ggml_tensor* view_src;
  size_t view_offs;

  void* data;

  char name[GGML_MAX_NAME];

  void* extra; /* engine-private */

  char padding[8];
};

static const size_t GGML_TENSOR_SIZE = sizeof(struct ggml_tensor);

struct ggml_context;
struct ggml_cgraph;

typedef struct ggml_threadpool* ggml_threadpool_t;

/* Abort callback: return true to stop a computation between nodes. */
typedef bool (*ggml_abort_callback)(void* data);

typedef void (*ggml_log_callback)(enum ggml_log_level level, const char* text, void* user_data);

/* ---- errors and logging ---- */

/* The message of the last failure on this thread ("" when none since the last clear). */
GGML_API const char* ggml_get_last_error(void);
GGML_API void ggml_clear_last_error(void);

/* Installs the log callback (NULL restores the default, which writes to standard error). */
GGML_API void ggml_log_set(ggml_log_callback log_callback, void* user_data);

/* ---- half precision and timing ---- */

GGML_API float ggml_fp16_to_fp32(ggml_fp16_t x);
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float x);
GGML_API void ggml_fp16_to_fp32_row(const ggml_fp16_t* x, float* y, int64_t n);
GGML_API void ggml_fp32_to_fp16_row(const float* x, ggml_fp16_t* y, int64_t n);

GGML_API ggml_bf16_t ggml_fp32_to_bf16(float x);
GGML_API float ggml_bf16_to_fp32(ggml_bf16_t x);
GGML_API void ggml_bf16_to_fp32_row(const ggml_bf16_t* x, float* y, int64_t n);
GGML_API void ggml_fp32_to_bf16_row(const float* x, ggml_bf16_t* y, int64_t n);

GGML_API void ggml_time_init(void); /* call once; later calls are harmless */
GGML_API int64_t ggml_time_ms(void);
GGML_API int64_t ggml_time_us(void);
GGML_API int64_t ggml_cycles(void);
GGML_API int64_t ggml_cycles_per_ms(void);

/* ---- type information ---- */

GGML_API int64_t ggml_blck_size(enum ggml_type type);           /* elements per block (1 for plain types) */
GGML_API size_t ggml_type_size(enum ggml_type type);            /* bytes per block */
GGML_API size_t ggml_row_size(enum ggml_type type, int64_t ne); /* bytes of ne elements */
GGML_API const char* ggml_type_name(enum ggml_type type);       /* "f32", "q8_0", ...; "NONE" if unknown */
GGML_API bool ggml_is_quantized(enum ggml_type type);
GGML_API enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype);

typedef void (*ggml_to_float_t)(const void* x, float* y, int64_t k);
typedef void (*ggml_from_float_t)(const float* x, void* y, int64_t k);

struct ggml_type_traits {
  const char* type_name;
  int64_t blck_size;
  int64_t blck_size_interleave;
  size_t type_size;
  bool is_quantized;
  ggml_to_float_t to_float;         /* k elements, k a multiple of blck_size; NULL for integer types */
  ggml_from_float_t from_float_ref; /* NULL where this engine has no quantizer for the type */
};

/* Never NULL: an unknown type gives a record with a NULL name and no converters. */
GGML_API const struct ggml_type_traits* ggml_get_type_traits(enum ggml_type type);

/* Quantizes nrows rows of n_per_row floats starting at row start; returns the bytes written, or 0
 * (and a message) when the type has no quantizer. imatrix is ignored. */
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float* src, void* dst, int64_t start,
                                    int64_t nrows, int64_t n_per_row, const float* imatrix);
GGML_API bool ggml_quantize_requires_imatrix(enum ggml_type type);

GGML_API const char* ggml_op_name(enum ggml_op op);
GGML_API const char* ggml_op_symbol(enum ggml_op op);
GGML_API const char* ggml_unary_op_name(enum ggml_unary_op op);
GGML_API const char* ggml_glu_op_name(enum ggml_glu_op op);
GGML_API const char* ggml_op_desc(const struct ggml_tensor* t); /* unary and glu ops give their own name */
GGML_API enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor* tensor);
GGML_API enum ggml_glu_op ggml_get_glu_op(const struct ggml_tensor* tensor);

/* ---- tensor shape queries ---- */

GGML_API int64_t ggml_nelements(const struct ggml_tensor* tensor);
GGML_API int64_t ggml_nrows(const struct ggml_tensor* tensor);
GGML_API size_t ggml_nbytes(const struct ggml_tensor* tensor);
GGML_API size_t ggml_nbytes_pad(const struct ggml_tensor* tensor);
GGML_API size_t ggml_element_size(const struct ggml_tensor* tensor);
GGML_API int ggml_n_dims(const struct ggml_tensor* tensor); /* 1 for scalars */

GGML_API bool ggml_is_transposed(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_permuted(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_empty(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_scalar(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_vector(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_matrix(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_3d(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous_0(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous_1(const struct ggml_tensor* tensor);    /* contiguous for dims >= 1 */
GGML_API bool ggml_is_contiguous_2(const struct ggml_tensor* tensor);    /* contiguous for dims >= 2 */
GGML_API bool ggml_is_contiguous_rows(const struct ggml_tensor* tensor); /* each row dense */
GGML_API bool ggml_is_contiguously_allocated(const struct ggml_tensor* tensor);
GGML_API bool ggml_are_same_shape(const struct ggml_tensor* t0, const struct ggml_tensor* t1);
GGML_API bool ggml_are_same_stride(const struct ggml_tensor* t0, const struct ggml_tensor* t1);
GGML_API bool ggml_can_repeat(const struct ggml_tensor* t0, const struct ggml_tensor* t1);

/* ---- contexts ---- */

/* NULL (and a message) when the arena cannot be allocated. */
GGML_API struct ggml_context* ggml_init(struct ggml_init_params params);
GGML_API void ggml_reset(struct ggml_context* ctx);
GGML_API void ggml_free(struct ggml_context* ctx); /* NULL is ignored */

GGML_API size_t ggml_used_mem(const struct ggml_context* ctx);
GGML_API size_t ggml_get_mem_size(const struct ggml_context* ctx);
GGML_API void* ggml_get_mem_buffer(const struct ggml_context* ctx);
GGML_API bool ggml_get_no_alloc(struct ggml_context* ctx);
GGML_API void ggml_set_no_alloc(struct ggml_context* ctx, bool no_alloc);
GGML_API size_t ggml_get_max_tensor_size(const struct ggml_context* ctx);

/* Arena bytes one tensor takes in a context (without its data). */
GGML_API size_t ggml_tensor_overhead(void);

/* ---- tensors ---- */

/* NULL (and a message) for a negative extent, an extent not a multiple of the type's block size
 * along ne[0], a byte size that overflows, an unknown type or a full context. */
GGML_API struct ggml_tensor* ggml_new_tensor(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                             const int64_t* ne);
GGML_API struct ggml_tensor* ggml_new_tensor_1d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0);
GGML_API struct ggml_tensor* ggml_new_tensor_2d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                                int64_t ne1);
GGML_API struct ggml_tensor* ggml_new_tensor_3d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                                int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor* ggml_new_tensor_4d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                                int64_t ne1, int64_t ne2, int64_t ne3);
/* Scalars with a value: need a context with allocation (no_alloc false). */
GGML_API struct ggml_tensor* ggml_new_i32(struct ggml_context* ctx, int32_t value);
GGML_API struct ggml_tensor* ggml_new_f32(struct ggml_context* ctx, float value);

GGML_API struct ggml_tensor* ggml_dup_tensor(struct ggml_context* ctx, const struct ggml_tensor* src);
GGML_API struct ggml_tensor* ggml_view_tensor(struct ggml_context* ctx, struct ggml_tensor* src);

/* Tensors of a context in creation order. */
GGML_API struct ggml_tensor* ggml_get_first_tensor(const struct ggml_context* ctx);
GGML_API struct ggml_tensor* ggml_get_next_tensor(const struct ggml_context* ctx, struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_get_tensor(struct ggml_context* ctx, const char* name); /* NULL if none */

GGML_API void* ggml_get_data(const struct ggml_tensor* tensor);
GGML_API float* ggml_get_data_f32(const struct ggml_tensor* tensor);

GGML_API const char* ggml_get_name(const struct ggml_tensor* tensor);
/* Names are cut to GGML_MAX_NAME - 1 bytes. Both return the tensor (NULL passes through). */
GGML_API struct ggml_tensor* ggml_set_name(struct ggml_tensor* tensor, const char* name);
GGML_API struct ggml_tensor* ggml_format_name(struct ggml_tensor* tensor, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Marks a graph input (the scheduler keeps its data until compute) or output (its data is never
 * reused for another tensor of the graph). NULL is ignored. */
GGML_API void ggml_set_input(struct ggml_tensor* tensor);
GGML_API void ggml_set_output(struct ggml_tensor* tensor);
GGML_API void ggml_set_param(struct ggml_tensor* tensor);

/* Host access to tensors whose data is in host memory (every buffer of this engine is). */
GGML_API struct ggml_tensor* ggml_set_zero(struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_set_i32(struct ggml_tensor* tensor, int32_t value);
GGML_API struct ggml_tensor* ggml_set_f32(struct ggml_tensor* tensor, float value);
GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor* tensor, int i);
GGML_API void ggml_set_i32_1d(const struct ggml_tensor* tensor, int i, int32_t value);
GGML_API float ggml_get_f32_1d(const struct ggml_tensor* tensor, int i);
GGML_API void ggml_set_f32_1d(const struct ggml_tensor* tensor, int i, float value);
GGML_API float ggml_get_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3);

/* ---- operations ----
 * Each returns a new tensor (or a view) that the graph computes; NULL on error (see above).
 * Binary element-wise ops broadcast b over a: each extent of a must be a multiple of b's.
 * Results are F32 unless said otherwise. */

GGML_API struct ggml_tensor* ggml_dup(struct ggml_context* ctx, struct ggml_tensor* a);

GGML_API struct ggml_tensor* ggml_add(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_add_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_add1(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_sub(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_mul(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_mul_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_div(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);

GGML_API struct ggml_tensor* ggml_sqr(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sqrt(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_log(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sin(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_cos(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_exp(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_abs(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_neg(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_tanh(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sigmoid(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_relu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_relu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_leaky_relu(struct ggml_context* ctx, struct ggml_tensor* a,
                                             float negative_slope, bool inplace);
GGML_API struct ggml_tensor* ggml_elu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_silu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_silu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu(struct ggml_context* ctx, struct ggml_tensor* a); /* tanh form */
GGML_API struct ggml_tensor* ggml_gelu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu_erf(struct ggml_context* ctx, struct ggml_tensor* a); /* exact form */
GGML_API struct ggml_tensor* ggml_gelu_quick(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_hardswish(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_hardsigmoid(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_step(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sgn(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_unary(struct ggml_context* ctx, struct ggml_tensor* a,
                                        enum ggml_unary_op op);

/* Gated linear units. The one-operand forms split a in two halves along ne[0] and give
 * act(first half) * second half (swapped: act(second) * first); result ne[0] = a->ne[0] / 2.
 * The split forms give act(a) * b for a and b of the same shape. */
GGML_API struct ggml_tensor* ggml_glu(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_glu_op op,
                                      bool swapped);
GGML_API struct ggml_tensor* ggml_glu_split(struct ggml_context* ctx, struct ggml_tensor* a,
                                            struct ggml_tensor* b, enum ggml_glu_op op);
GGML_API struct ggml_tensor* ggml_reglu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_geglu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_swiglu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_geglu_erf(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_swiglu_swapped(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_reglu_split(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_geglu_split(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_swiglu_split(struct ggml_context* ctx, struct ggml_tensor* a,
                                               struct ggml_tensor* b);

/* Reductions. sum: one element; sum_rows and mean: [1, ne1, ne2, ne3]; argmax (a matrix): I32 [ne1],
 * the first index of the largest value of each row. */
GGML_API struct ggml_tensor* ggml_sum(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sum_rows(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_mean(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_argmax(struct ggml_context* ctx, struct ggml_tensor* a);

/* a * s and a * s + b, element-wise. */
GGML_API struct ggml_tensor* ggml_scale(struct ggml_context* ctx, struct ggml_tensor* a, float s);
GGML_API struct ggml_tensor* ggml_scale_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float s);
GGML_API struct ggml_tensor* ggml_scale_bias(struct ggml_context* ctx, struct ggml_tensor* a, float s,
                                             float b);
GGML_API struct ggml_tensor* ggml_scale_bias_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float s,
                                                     float b);
GGML_API struct ggml_tensor* ggml_clamp(struct ggml_context* ctx, struct ggml_tensor* a, float min,
                                        float max);

/* A tensor of a's shape and type with every element c (a's values are not read). */
GGML_API struct ggml_tensor* ggml_fill(struct ggml_context* ctx, struct ggml_tensor* a, float c);
GGML_API struct ggml_tensor* ggml_fill_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float c);

/* Normalisation along ne[0]: norm = (x - mean) / sqrt(var + eps); rms_norm = x / sqrt(mean(x^2) + eps).
 * group_norm: ne[2] split into n_groups groups, each normalised over ne[0] * ne[1] * its channels. */
GGML_API struct ggml_tensor* ggml_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps);
GGML_API struct ggml_tensor* ggml_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps);
GGML_API struct ggml_tensor* ggml_rms_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps);
GGML_API struct ggml_tensor* ggml_rms_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                   float eps);
GGML_API struct ggml_tensor* ggml_group_norm(struct ggml_context* ctx, struct ggml_tensor* a, int n_groups,
                                             float eps);
GGML_API struct ggml_tensor* ggml_l2_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps);

/* Matrix product: a [K, M, A2, A3] (any type; weights), b [K, N, B2, B3] (F32 or F16) with B2 % A2 == 0
 * and B3 % A3 == 0; result F32 [M, N, B2, B3], result[m, n] = sum_k a[k, m] * b[k, n]. */
GGML_API struct ggml_tensor* ggml_mul_mat(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b);
/* Accumulation is always F32 in this engine; the request is recorded. */
GGML_API void ggml_mul_mat_set_prec(struct ggml_tensor* a, enum ggml_prec prec);
GGML_API struct ggml_tensor* ggml_out_prod(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b);

/* Repeats a to b's shape (b's extents multiples of a's). */
GGML_API struct ggml_tensor* ggml_repeat(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_repeat_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                            int64_t ne1, int64_t ne2, int64_t ne3);
/* Joins a and b along dim; the other extents must agree. Result type a's type. */
GGML_API struct ggml_tensor* ggml_concat(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, int dim);

/* Copies a into b (converting to b's type; same element count) and returns a view of b. */
GGML_API struct ggml_tensor* ggml_cpy(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
/* a converted to type. */
GGML_API struct ggml_tensor* ggml_cast(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_type type);
/* Contiguous copy of a (of a's type), optionally with new extents of the same element count. */
GGML_API struct ggml_tensor* ggml_cont(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_cont_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0);
GGML_API struct ggml_tensor* ggml_cont_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                          int64_t ne1);
GGML_API struct ggml_tensor* ggml_cont_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor* ggml_cont_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2, int64_t ne3);

/* Reshapes need a contiguous a and the same element count; they return views. */
GGML_API struct ggml_tensor* ggml_reshape(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_reshape_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0);
GGML_API struct ggml_tensor* ggml_reshape_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                             int64_t ne1);
GGML_API struct ggml_tensor* ggml_reshape_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                             int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor* ggml_reshape_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                             int64_t ne1, int64_t ne2, int64_t ne3);

/* Views: offset in bytes, strides nb1.. in bytes. NULL when the view reaches past a's data. */
GGML_API struct ggml_tensor* ggml_view_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                          size_t offset);
GGML_API struct ggml_tensor* ggml_view_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                          int64_t ne1, size_t nb1, size_t offset);
GGML_API struct ggml_tensor* ggml_view_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset);
GGML_API struct ggml_tensor* ggml_view_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2,
                                          size_t nb3, size_t offset);

/* Axis i of a becomes axis axis_i of the result (a view). */
GGML_API struct ggml_tensor* ggml_permute(struct ggml_context* ctx, struct ggml_tensor* a, int axis0,
                                          int axis1, int axis2, int axis3);
GGML_API struct ggml_tensor* ggml_transpose(struct ggml_context* ctx, struct ggml_tensor* a);

/* Rows of a picked by b (I32 or I64): a [E, R, A2, A3], b [n, A2, A3] → [E, n, A2, A3]; F32 result
 * (I32 for an I32 a). Any weight type. An index out of range stops the computation with a failure. */
GGML_API struct ggml_tensor* ggml_get_rows(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b);
/* Writes the rows of b into a at the rows c (I64 or I32) names: a [E, R, B2, B3], b [E, n, B2, B3],
 * c [n, C1, C2] with B2 % C1 == 0 and B3 % C2 == 0. Returns a view of a. */
GGML_API struct ggml_tensor* ggml_set_rows(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b, struct ggml_tensor* c);

GGML_API struct ggml_tensor* ggml_diag_mask_inf(struct ggml_context* ctx, struct ggml_tensor* a, int n_past);

/* soft_max along ne[0]. ext: softmax(a * scale + slope * mask); mask F16 or F32 [ne0, >= ne1, M2, M3] with
 * ne2 % M2 == 0 and ne3 % M3 == 0; slope is 1 unless max_bias > 0 (ALiBi, per ne[2] head). */
GGML_API struct ggml_tensor* ggml_soft_max(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_soft_max_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_soft_max_ext(struct ggml_context* ctx, struct ggml_tensor* a,
                                               struct ggml_tensor* mask, float scale, float max_bias);

/* Rotary position embedding. a [D, H, T, B], b I32 positions [T]; c optional F32 frequency factors
 * [n_dims / 2]. mode 0 rotates pairs (2i, 2i+1), GGML_ROPE_TYPE_NEOX pairs (i, i + n_dims/2); only the
 * first n_dims values of each head are rotated. */
GGML_API struct ggml_tensor* ggml_rope(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                       int n_dims, int mode);
GGML_API struct ggml_tensor* ggml_rope_ext(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b, struct ggml_tensor* c, int n_dims, int mode,
                                           int n_ctx_orig, float freq_base, float freq_scale,
                                           float ext_factor, float attn_factor, float beta_fast,
                                           float beta_slow);
GGML_API struct ggml_tensor* ggml_rope_ext_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                   struct ggml_tensor* b, struct ggml_tensor* c, int n_dims,
                                                   int mode, int n_ctx_orig, float freq_base,
                                                   float freq_scale, float ext_factor, float attn_factor,
                                                   float beta_fast, float beta_slow);

/* Convolution helpers.
 * im2col: a kernel [KW, KH, IC, OC] (1-D: [KW, IC, OC]), b input [W, H, IC, N] (1-D: [W, IC, N]).
 * 2-D result [IC*KH*KW, OW, OH, N]; 1-D result [IC*KW, OW, N]; element order (ic, kh, kw), zero padded;
 * dst_type F32 or F16. OW = (W + 2*p0 - d0*(KW-1) - 1) / s0 + 1. */
GGML_API struct ggml_tensor* ggml_im2col(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, int s0, int s1, int p0, int p1, int d0,
                                         int d1, bool is_2D, enum ggml_type dst_type);
/* 1-D convolution a [K, IC, OC] over b [L, IC, N] → [OL, OC, N]. */
GGML_API struct ggml_tensor* ggml_conv_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b, int s0, int p0, int d0);
/* 2-D convolution a [KW, KH, IC, OC] over b [W, H, IC, N] → [OW, OH, OC, N]. */
GGML_API struct ggml_tensor* ggml_conv_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b, int s0, int s1, int p0, int p1, int d0,
                                          int d1);
/* Depthwise 2-D convolution a [KW, KH, 1, C] over b [W, H, C, N] → [OW, OH, C, N]. */
GGML_API struct ggml_tensor* ggml_conv_2d_dw_direct(struct ggml_context* ctx, struct ggml_tensor* a,
                                                    struct ggml_tensor* b, int stride0, int stride1, int pad0,
                                                    int pad1, int dilation0, int dilation1);

/* Zero padding at the end of each axis (pad) or at both ends (pad_ext). */
GGML_API struct ggml_tensor* ggml_pad(struct ggml_context* ctx, struct ggml_tensor* a, int p0, int p1, int p2,
                                      int p3);
GGML_API struct ggml_tensor* ggml_pad_ext(struct ggml_context* ctx, struct ggml_tensor* a, int lp0, int rp0,
                                          int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);

/* Fused attention. q [D, Nq, H, B] (F32), k [D, Nkv, Hkv, B] and v [Dv, Nkv, Hkv, B] (F32, F16, BF16 or a
 * block type such as Q8_0, with dense rows; H % Hkv == 0), mask NULL or [Nkv, >= Nq, M2, M3] (F16 or F32; H %
 * M2 == 0, B % M3 == 0), added to the scaled scores (times the ALiBi slope when max_bias > 0); logit_softcap
 * > 0 applies softcap * tanh(s / softcap). Result F32 [Dv, H, Nq, B] (heads before queries). */
GGML_API struct ggml_tensor* ggml_flash_attn_ext(struct ggml_context* ctx, struct ggml_tensor* q,
                                                 struct ggml_tensor* k, struct ggml_tensor* v,
                                                 struct ggml_tensor* mask, float scale, float max_bias,
                                                 float logit_softcap);
GGML_API void ggml_flash_attn_ext_set_prec(struct ggml_tensor* a, enum ggml_prec prec);
GGML_API enum ggml_prec ggml_flash_attn_ext_get_prec(const struct ggml_tensor* a);

/* ---- graphs ---- */

GGML_API size_t ggml_graph_overhead(void);
GGML_API size_t ggml_graph_overhead_custom(size_t size, bool grads);

/* A graph of up to GGML_DEFAULT_GRAPH_SIZE (or size) nodes, allocated in ctx; NULL when ctx is full. */
GGML_API struct ggml_cgraph* ggml_new_graph(struct ggml_context* ctx);
GGML_API struct ggml_cgraph* ggml_new_graph_custom(struct ggml_context* ctx, size_t size, bool grads);
GGML_API struct ggml_cgraph* ggml_graph_view(struct ggml_cgraph* cgraph, int i0, int i1);
GGML_API void ggml_graph_cpy(struct ggml_cgraph* src, struct ggml_cgraph* dst);
GGML_API void ggml_graph_reset(struct ggml_cgraph* cgraph);
GGML_API void ggml_graph_clear(struct ggml_cgraph* cgraph);

/* Adds tensor and every tensor it depends on, in dependency order. A NULL tensor or a graph that has
 * no room left marks the graph failed (see the error convention). */
GGML_API void ggml_build_forward_expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor);

/* True when the graph was marked failed; its message is the thread's last error at that time. */
GGML_API bool ggml_graph_failed(const struct ggml_cgraph* cgraph);

GGML_API int ggml_graph_size(struct ggml_cgraph* cgraph);
GGML_API int ggml_graph_n_nodes(struct ggml_cgraph* cgraph);
/* i < 0 counts from the end; NULL out of range. */
GGML_API struct ggml_tensor* ggml_graph_node(struct ggml_cgraph* cgraph, int i);
GGML_API struct ggml_tensor** ggml_graph_nodes(struct ggml_cgraph* cgraph);
GGML_API void ggml_graph_add_node(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_graph_get_tensor(const struct ggml_cgraph* cgraph, const char* name);
GGML_API void ggml_graph_print(const struct ggml_cgraph* cgraph);

#ifdef __cplusplus
}
#endif

#endif /* PRAVIK_TENSOR_GGML_H */
