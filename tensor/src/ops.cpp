// Operation constructors: each checks its operands' shapes and types, makes the result tensor and
// records the operation and its parameters. Nothing is computed here (see compute.cpp). A bad
// operand gives NULL and a message naming the operation and the extents involved.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "context_impl.h"
#include "internal.h"

using namespace tensor_internal;

namespace {

#define SHAPE_FMT "[%lld, %lld, %lld, %lld]"
#define SHAPE_ARGS(t) \
  (long long)(t)->ne[0], (long long)(t)->ne[1], (long long)(t)->ne[2], (long long)(t)->ne[3]

bool is_float_type(enum ggml_type t) {
  return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16;
}

bool require(bool ok, const char* op, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool require(bool ok, const char* op, const char* fmt, ...) {
  if (ok) return true;
  char msg[400];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(msg, sizeof(msg), fmt, args);
  va_end(args);
  set_error("%s: %s", op, msg);
  return false;
}

bool not_null(const char* op, const ggml_tensor* a, const ggml_tensor* b = nullptr, bool need_b = false) {
  if (!a || (need_b && !b)) {
    set_error("%s: an operand is NULL (an earlier operation failed)", op);
    return false;
  }
  return true;
}

ggml_tensor* new_result(ggml_context* ctx, enum ggml_type type, const int64_t ne[4], enum ggml_op op,
                        const char* what) {
  ggml_tensor* t = new_tensor_impl(ctx, type, 4, ne, nullptr, 0, what);
  if (t) t->op = op;
  return t;
}

ggml_tensor* new_like(ggml_context* ctx, const ggml_tensor* a, enum ggml_op op, const char* what) {
  return new_result(ctx, a->type, a->ne, op, what);
}

// A view of a (same shape and strides) that an in-place op writes into.
ggml_tensor* inplace_view(ggml_context* ctx, ggml_tensor* a, enum ggml_op op, const char* what) {
  ggml_tensor* t = new_tensor_impl(ctx, a->type, 4, a->ne, a, 0, what);
  if (!t) return nullptr;
  for (int i = 0; i < 4; ++i) t->nb[i] = a->nb[i];
  t->op = op;
  return t;
}

bool can_broadcast(const ggml_tensor* a, const ggml_tensor* b) {
  for (int i = 0; i < 4; ++i) {
    if (b->ne[i] == 0 || a->ne[i] % b->ne[i] != 0) return false;
  }
  return true;
}

ggml_tensor* binary(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, enum ggml_op op, bool inplace,
                    const char* name) {
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(is_float_type(a->type) && is_float_type(b->type), name, "types %s and %s are not float types",
               ggml_type_name(a->type), ggml_type_name(b->type)))
    return nullptr;
  if (!require(can_broadcast(a, b), name, "cannot broadcast " SHAPE_FMT " over " SHAPE_FMT, SHAPE_ARGS(b),
               SHAPE_ARGS(a)))
    return nullptr;
  ggml_tensor* t = inplace ? inplace_view(ctx, a, op, name) : new_like(ctx, a, op, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  return t;
}

ggml_tensor* unary_impl(ggml_context* ctx, ggml_tensor* a, enum ggml_op op, int32_t sub_op, bool inplace,
                        const char* name) {
  if (!not_null(name, a)) return nullptr;
  if (!require(is_float_type(a->type), name, "type %s is not a float type", ggml_type_name(a->type)))
    return nullptr;
  ggml_tensor* t = inplace ? inplace_view(ctx, a, op, name) : new_like(ctx, a, op, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->op_params[0] = sub_op;
  return t;
}

ggml_tensor* unary_op(ggml_context* ctx, ggml_tensor* a, enum ggml_unary_op op, bool inplace) {
  return unary_impl(ctx, a, GGML_OP_UNARY, (int32_t)op, inplace, ggml_unary_op_name(op));
}

ggml_tensor* make_view(ggml_context* ctx, ggml_tensor* a, int n_dims, const int64_t* ne, const size_t* nb,
                       size_t offset, const char* name) {
  if (!not_null(name, a)) return nullptr;
  int64_t ext[4] = {1, 1, 1, 1};
  for (int i = 0; i < n_dims; ++i) ext[i] = ne[i];
  for (int i = 0; i < 4; ++i) {
    if (!require(ext[i] >= 0, name, "negative extent %lld", (long long)ext[i])) return nullptr;
  }
  size_t strides[4];
  strides[0] = ggml_type_size(a->type);
  strides[1] = nb && n_dims > 1 ? nb[0] : strides[0] * (size_t)(ext[0] / ggml_blck_size(a->type));
  strides[2] = nb && n_dims > 2 ? nb[1] : strides[1] * (size_t)ext[1];
  strides[3] = nb && n_dims > 3 ? nb[2] : strides[2] * (size_t)ext[2];
  // The view must lie inside its source's data.
  const ggml_tensor* root = a->view_src ? a->view_src : a;
  const size_t base = (a->view_src ? a->view_offs : 0) + offset;
  bool empty = false;
  size_t last = 0;
  for (int i = 0; i < 4; ++i) {
    if (ext[i] == 0) empty = true;
  }
  if (!empty) {
    const int64_t blck = ggml_blck_size(a->type);
    if (!require(ext[0] % blck == 0, name, "extent %lld is not a multiple of the block size %lld",
                 (long long)ext[0], (long long)blck))
      return nullptr;
    last = (size_t)(ext[0] / blck) * strides[0];
    for (int i = 1; i < 4; ++i) last += (size_t)(ext[i] - 1) * strides[i];
  }
  const size_t root_bytes = ggml_nbytes(root);
  if (!require(base + last <= root_bytes && base <= root_bytes, name,
               "view of " SHAPE_FMT " at offset %zu reaches byte %zu of a source of %zu bytes",
               (long long)ext[0], (long long)ext[1], (long long)ext[2], (long long)ext[3], offset,
               base + last, root_bytes))
    return nullptr;
  ggml_tensor* t = new_tensor_impl(ctx, a->type, 4, ext, a, offset, name);
  if (!t) return nullptr;
  for (int i = 0; i < 4; ++i) t->nb[i] = strides[i];
  t->op = GGML_OP_VIEW;
  t->src[0] = a;
  std::memcpy(t->op_params, &offset, sizeof(offset));
  ggml_format_name(t, "%s (view)", a->name);
  return t;
}

ggml_tensor* reshape_impl(ggml_context* ctx, ggml_tensor* a, int n_dims, const int64_t* ne,
                          const char* name) {
  if (!not_null(name, a)) return nullptr;
  int64_t ext[4] = {1, 1, 1, 1};
  int64_t n = 1;
  for (int i = 0; i < n_dims; ++i) {
    ext[i] = ne[i];
    n *= ne[i];
  }
  if (!require(ggml_is_contiguous(a), name,
               "the source " SHAPE_FMT " is not contiguous (use ggml_cont first)", SHAPE_ARGS(a)))
    return nullptr;
  if (!require(n == ggml_nelements(a), name, "%lld elements cannot be reshaped from " SHAPE_FMT, (long long)n,
               SHAPE_ARGS(a)))
    return nullptr;
  ggml_tensor* t = new_tensor_impl(ctx, a->type, 4, ext, a, 0, name);
  if (!t) return nullptr;
  t->op = GGML_OP_RESHAPE;
  t->src[0] = a;
  ggml_format_name(t, "%s (reshaped)", a->name);
  return t;
}

ggml_tensor* cont_impl(ggml_context* ctx, ggml_tensor* a, int n_dims, const int64_t* ne, const char* name) {
  if (!not_null(name, a)) return nullptr;
  int64_t ext[4] = {1, 1, 1, 1};
  int64_t n = 1;
  for (int i = 0; i < n_dims; ++i) {
    ext[i] = ne[i];
    n *= ne[i];
  }
  if (!require(n == ggml_nelements(a), name, "%lld elements differ from the %lld of " SHAPE_FMT, (long long)n,
               (long long)ggml_nelements(a), SHAPE_ARGS(a)))
    return nullptr;
  ggml_tensor* t = new_result(ctx, a->type, ext, GGML_OP_CONT, name);
  if (!t) return nullptr;
  t->src[0] = a;
  ggml_format_name(t, "%s (cont)", a->name);
  return t;
}

ggml_tensor* glu_impl(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, enum ggml_glu_op op, bool swapped) {
  const char* name = ggml_glu_op_name(op);
  if (!not_null(name, a)) return nullptr;
  if (!require(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16, name, "type %s is not F32 or F16",
               ggml_type_name(a->type)))
    return nullptr;
  int64_t ne[4] = {a->ne[0], a->ne[1], a->ne[2], a->ne[3]};
  if (b) {
    if (!require(ggml_are_same_shape(a, b) && b->type == a->type, name,
                 "the gate " SHAPE_FMT " does not match " SHAPE_FMT, SHAPE_ARGS(b), SHAPE_ARGS(a)))
      return nullptr;
  } else {
    if (!require(a->ne[0] % 2 == 0, name, "ne[0] = %lld is odd", (long long)a->ne[0])) return nullptr;
    ne[0] /= 2;
  }
  ggml_tensor* t = new_result(ctx, a->type, ne, GGML_OP_GLU, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  t->op_params[0] = (int32_t)op;
  t->op_params[1] = swapped ? 1 : 0;
  return t;
}

ggml_tensor* norm_impl(ggml_context* ctx, ggml_tensor* a, enum ggml_op op, float eps, bool inplace,
                       const char* name) {
  if (!not_null(name, a)) return nullptr;
  if (!require(a->type == GGML_TYPE_F32, name, "type %s is not F32", ggml_type_name(a->type))) return nullptr;
  ggml_tensor* t = inplace ? inplace_view(ctx, a, op, name) : new_like(ctx, a, op, name);
  if (!t) return nullptr;
  t->src[0] = a;
  set_param_f32(t, 0, eps);
  return t;
}

ggml_tensor* scale_impl(ggml_context* ctx, ggml_tensor* a, float s, float b, bool inplace, const char* name) {
  if (!not_null(name, a)) return nullptr;
  if (!require(is_float_type(a->type), name, "type %s is not a float type", ggml_type_name(a->type)))
    return nullptr;
  ggml_tensor* t =
      inplace ? inplace_view(ctx, a, GGML_OP_SCALE, name) : new_like(ctx, a, GGML_OP_SCALE, name);
  if (!t) return nullptr;
  t->src[0] = a;
  set_param_f32(t, 0, s);
  set_param_f32(t, 1, b);
  return t;
}

ggml_tensor* rope_impl(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* c, int n_dims,
                       int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                       float attn_factor, float beta_fast, float beta_slow, bool inplace) {
  const char* name = "ggml_rope_ext";
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16, name, "type %s is not F32 or F16",
               ggml_type_name(a->type)))
    return nullptr;
  if (!require(b->type == GGML_TYPE_I32 && ggml_is_vector(b), name, "positions must be an I32 vector"))
    return nullptr;
  if (!require(b->ne[0] == a->ne[2] || ((mode & GGML_ROPE_TYPE_MROPE) && b->ne[0] == 4 * a->ne[2]), name,
               "%lld positions for %lld tokens (ne[2] of " SHAPE_FMT ")", (long long)b->ne[0],
               (long long)a->ne[2], SHAPE_ARGS(a)))
    return nullptr;
  if (!require(n_dims > 0 && n_dims % 2 == 0 && n_dims <= a->ne[0], name,
               "n_dims %d must be even and at most ne[0] = %lld", n_dims, (long long)a->ne[0]))
    return nullptr;
  if (c) {
    if (!require(c->type == GGML_TYPE_F32 && c->ne[0] >= n_dims / 2, name,
                 "frequency factors must be F32 with at least n_dims / 2 entries"))
      return nullptr;
  }
  if (!require(!(mode & GGML_ROPE_TYPE_MROPE), name, "multi-section rope (mode %d) is not supported", mode))
    return nullptr;
  ggml_tensor* t = inplace ? inplace_view(ctx, a, GGML_OP_ROPE, name) : new_like(ctx, a, GGML_OP_ROPE, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  t->src[2] = c;
  t->op_params[0] = 0;
  t->op_params[1] = n_dims;
  t->op_params[2] = mode;
  t->op_params[3] = 0;
  t->op_params[4] = n_ctx_orig;
  set_param_f32(t, 5, freq_base);
  set_param_f32(t, 6, freq_scale);
  set_param_f32(t, 7, ext_factor);
  set_param_f32(t, 8, attn_factor);
  set_param_f32(t, 9, beta_fast);
  set_param_f32(t, 10, beta_slow);
  return t;
}

int64_t conv_out_size(int64_t in, int64_t k, int s, int p, int d) {
  return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

}  // namespace

extern "C" {

const char* ggml_op_name(enum ggml_op op) {
  static const char* const names[GGML_OP_COUNT] = {"NONE",
                                                   "DUP",
                                                   "ADD",
                                                   "ADD1",
                                                   "ACC",
                                                   "SUB",
                                                   "MUL",
                                                   "DIV",
                                                   "SQR",
                                                   "SQRT",
                                                   "LOG",
                                                   "SIN",
                                                   "COS",
                                                   "SUM",
                                                   "SUM_ROWS",
                                                   "MEAN",
                                                   "ARGMAX",
                                                   "COUNT_EQUAL",
                                                   "REPEAT",
                                                   "REPEAT_BACK",
                                                   "CONCAT",
                                                   "SILU_BACK",
                                                   "NORM",
                                                   "RMS_NORM",
                                                   "RMS_NORM_BACK",
                                                   "GROUP_NORM",
                                                   "L2_NORM",
                                                   "MUL_MAT",
                                                   "MUL_MAT_ID",
                                                   "OUT_PROD",
                                                   "SCALE",
                                                   "SET",
                                                   "CPY",
                                                   "CONT",
                                                   "RESHAPE",
                                                   "VIEW",
                                                   "PERMUTE",
                                                   "TRANSPOSE",
                                                   "GET_ROWS",
                                                   "GET_ROWS_BACK",
                                                   "SET_ROWS",
                                                   "DIAG",
                                                   "DIAG_MASK_INF",
                                                   "DIAG_MASK_ZERO",
                                                   "SOFT_MAX",
                                                   "SOFT_MAX_BACK",
                                                   "ROPE",
                                                   "ROPE_BACK",
                                                   "CLAMP",
                                                   "CONV_TRANSPOSE_1D",
                                                   "IM2COL",
                                                   "IM2COL_BACK",
                                                   "CONV_2D",
                                                   "CONV_2D_DW",
                                                   "CONV_TRANSPOSE_2D",
                                                   "POOL_1D",
                                                   "POOL_2D",
                                                   "POOL_2D_BACK",
                                                   "UPSCALE",
                                                   "PAD",
                                                   "PAD_REFLECT_1D",
                                                   "ROLL",
                                                   "ARANGE",
                                                   "TIMESTEP_EMBEDDING",
                                                   "ARGSORT",
                                                   "LEAKY_RELU",
                                                   "FLASH_ATTN_EXT",
                                                   "FLASH_ATTN_BACK",
                                                   "SSM_CONV",
                                                   "SSM_SCAN",
                                                   "WIN_PART",
                                                   "WIN_UNPART",
                                                   "GET_REL_POS",
                                                   "ADD_REL_POS",
                                                   "RWKV_WKV6",
                                                   "GATED_LINEAR_ATTN",
                                                   "RWKV_WKV7",
                                                   "UNARY",
                                                   "MAP_CUSTOM1",
                                                   "MAP_CUSTOM2",
                                                   "MAP_CUSTOM3",
                                                   "CUSTOM",
                                                   "CROSS_ENTROPY_LOSS",
                                                   "CROSS_ENTROPY_LOSS_BACK",
                                                   "OPT_STEP_ADAMW",
                                                   "GLU",
                                                   "FILL",
                                                   "CONV_2D_DW_DIRECT"};
  if ((int)op < 0 || op >= GGML_OP_COUNT || !names[op]) return "UNKNOWN";
  return names[op];
}

const char* ggml_op_symbol(enum ggml_op op) {
  switch (op) {
    case GGML_OP_ADD:
      return "x+y";
    case GGML_OP_SUB:
      return "x-y";
    case GGML_OP_MUL:
      return "x*y";
    case GGML_OP_DIV:
      return "x/y";
    case GGML_OP_MUL_MAT:
      return "X*Y";
    default:
      return ggml_op_name(op);
  }
}

const char* ggml_unary_op_name(enum ggml_unary_op op) {
  static const char* const names[GGML_UNARY_OP_COUNT] = {
      "ABS",  "SGN",        "NEG",  "STEP",      "TANH",        "ELU", "RELU",    "SIGMOID",
      "GELU", "GELU_QUICK", "SILU", "HARDSWISH", "HARDSIGMOID", "EXP", "GELU_ERF"};
  if ((int)op < 0 || op >= GGML_UNARY_OP_COUNT) return "UNKNOWN";
  return names[op];
}

const char* ggml_glu_op_name(enum ggml_glu_op op) {
  static const char* const names[GGML_GLU_OP_COUNT] = {"REGLU", "GEGLU", "SWIGLU", "GEGLU_ERF",
                                                       "GEGLU_QUICK"};
  if ((int)op < 0 || op >= GGML_GLU_OP_COUNT) return "UNKNOWN";
  return names[op];
}

enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor* t) {
  return t && t->op == GGML_OP_UNARY ? (enum ggml_unary_op)t->op_params[0] : GGML_UNARY_OP_COUNT;
}

enum ggml_glu_op ggml_get_glu_op(const struct ggml_tensor* t) {
  return t && t->op == GGML_OP_GLU ? (enum ggml_glu_op)t->op_params[0] : GGML_GLU_OP_COUNT;
}

const char* ggml_op_desc(const struct ggml_tensor* t) {
  if (!t) return "NONE";
  if (t->op == GGML_OP_UNARY) return ggml_unary_op_name(ggml_get_unary_op(t));
  if (t->op == GGML_OP_GLU) return ggml_glu_op_name(ggml_get_glu_op(t));
  return ggml_op_name(t->op);
}

struct ggml_tensor* ggml_dup(struct ggml_context* ctx, struct ggml_tensor* a) {
  if (!not_null("ggml_dup", a)) return nullptr;
  ggml_tensor* t = new_like(ctx, a, GGML_OP_DUP, "ggml_dup");
  if (t) t->src[0] = a;
  return t;
}

struct ggml_tensor* ggml_add(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary(ctx, a, b, GGML_OP_ADD, false, "ggml_add");
}
struct ggml_tensor* ggml_add_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary(ctx, a, b, GGML_OP_ADD, true, "ggml_add_inplace");
}
struct ggml_tensor* ggml_sub(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary(ctx, a, b, GGML_OP_SUB, false, "ggml_sub");
}
struct ggml_tensor* ggml_mul(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary(ctx, a, b, GGML_OP_MUL, false, "ggml_mul");
}
struct ggml_tensor* ggml_mul_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary(ctx, a, b, GGML_OP_MUL, true, "ggml_mul_inplace");
}
struct ggml_tensor* ggml_div(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary(ctx, a, b, GGML_OP_DIV, false, "ggml_div");
}

struct ggml_tensor* ggml_add1(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  if (!not_null("ggml_add1", a, b, true)) return nullptr;
  if (!require(ggml_is_scalar(b), "ggml_add1", "the second operand " SHAPE_FMT " is not a scalar",
               SHAPE_ARGS(b)))
    return nullptr;
  return binary(ctx, a, b, GGML_OP_ADD, false, "ggml_add1");
}

#define UNARY_FN(fn, op_enum, opcode)                                       \
  struct ggml_tensor* fn(struct ggml_context* ctx, struct ggml_tensor* a) { \
    return unary_impl(ctx, a, opcode, 0, false, #fn);                       \
  }

UNARY_FN(ggml_sqr, 0, GGML_OP_SQR)
UNARY_FN(ggml_sqrt, 0, GGML_OP_SQRT)
UNARY_FN(ggml_log, 0, GGML_OP_LOG)
UNARY_FN(ggml_sin, 0, GGML_OP_SIN)
UNARY_FN(ggml_cos, 0, GGML_OP_COS)

struct ggml_tensor* ggml_exp(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_EXP, false);
}
struct ggml_tensor* ggml_abs(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_ABS, false);
}
struct ggml_tensor* ggml_neg(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_NEG, false);
}
struct ggml_tensor* ggml_tanh(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_TANH, false);
}
struct ggml_tensor* ggml_sigmoid(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_SIGMOID, false);
}
struct ggml_tensor* ggml_relu(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_RELU, false);
}
struct ggml_tensor* ggml_relu_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_RELU, true);
}
struct ggml_tensor* ggml_elu(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_ELU, false);
}
struct ggml_tensor* ggml_silu(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_SILU, false);
}
struct ggml_tensor* ggml_silu_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_SILU, true);
}
struct ggml_tensor* ggml_gelu(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_GELU, false);
}
struct ggml_tensor* ggml_gelu_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_GELU, true);
}
struct ggml_tensor* ggml_gelu_erf(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_GELU_ERF, false);
}
struct ggml_tensor* ggml_gelu_quick(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_GELU_QUICK, false);
}
struct ggml_tensor* ggml_hardswish(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_HARDSWISH, false);
}
struct ggml_tensor* ggml_hardsigmoid(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_HARDSIGMOID, false);
}
struct ggml_tensor* ggml_step(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_STEP, false);
}
struct ggml_tensor* ggml_sgn(struct ggml_context* ctx, struct ggml_tensor* a) {
  return unary_op(ctx, a, GGML_UNARY_OP_SGN, false);
}
struct ggml_tensor* ggml_unary(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_unary_op op) {
  if (!require((int)op >= 0 && op < GGML_UNARY_OP_COUNT, "ggml_unary", "unknown unary op %d", (int)op))
    return nullptr;
  return unary_op(ctx, a, op, false);
}

struct ggml_tensor* ggml_leaky_relu(struct ggml_context* ctx, struct ggml_tensor* a, float negative_slope,
                                    bool inplace) {
  ggml_tensor* t = unary_impl(ctx, a, GGML_OP_LEAKY_RELU, 0, inplace, "ggml_leaky_relu");
  if (t) set_param_f32(t, 0, negative_slope);
  return t;
}

struct ggml_tensor* ggml_glu(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_glu_op op,
                             bool swapped) {
  return glu_impl(ctx, a, nullptr, op, swapped);
}
struct ggml_tensor* ggml_glu_split(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                   enum ggml_glu_op op) {
  if (!not_null("ggml_glu_split", a, b, true)) return nullptr;
  return glu_impl(ctx, a, b, op, false);
}
struct ggml_tensor* ggml_reglu(struct ggml_context* ctx, struct ggml_tensor* a) {
  return glu_impl(ctx, a, nullptr, GGML_GLU_OP_REGLU, false);
}
struct ggml_tensor* ggml_geglu(struct ggml_context* ctx, struct ggml_tensor* a) {
  return glu_impl(ctx, a, nullptr, GGML_GLU_OP_GEGLU, false);
}
struct ggml_tensor* ggml_swiglu(struct ggml_context* ctx, struct ggml_tensor* a) {
  return glu_impl(ctx, a, nullptr, GGML_GLU_OP_SWIGLU, false);
}
struct ggml_tensor* ggml_geglu_erf(struct ggml_context* ctx, struct ggml_tensor* a) {
  return glu_impl(ctx, a, nullptr, GGML_GLU_OP_GEGLU_ERF, false);
}
struct ggml_tensor* ggml_swiglu_swapped(struct ggml_context* ctx, struct ggml_tensor* a) {
  return glu_impl(ctx, a, nullptr, GGML_GLU_OP_SWIGLU, true);
}
struct ggml_tensor* ggml_reglu_split(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return ggml_glu_split(ctx, a, b, GGML_GLU_OP_REGLU);
}
struct ggml_tensor* ggml_geglu_split(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return ggml_glu_split(ctx, a, b, GGML_GLU_OP_GEGLU);
}
struct ggml_tensor* ggml_swiglu_split(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b) {
  return ggml_glu_split(ctx, a, b, GGML_GLU_OP_SWIGLU);
}

struct ggml_tensor* ggml_sum(struct ggml_context* ctx, struct ggml_tensor* a) {
  if (!not_null("ggml_sum", a)) return nullptr;
  if (!require(is_float_type(a->type), "ggml_sum", "type %s is not a float type", ggml_type_name(a->type)))
    return nullptr;
  const int64_t ne[4] = {1, 1, 1, 1};
  ggml_tensor* t = new_result(ctx, GGML_TYPE_F32, ne, GGML_OP_SUM, "ggml_sum");
  if (t) t->src[0] = a;
  return t;
}

static ggml_tensor* row_reduce(ggml_context* ctx, ggml_tensor* a, enum ggml_op op, const char* name) {
  if (!not_null(name, a)) return nullptr;
  if (!require(is_float_type(a->type), name, "type %s is not a float type", ggml_type_name(a->type)))
    return nullptr;
  const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
  ggml_tensor* t = new_result(ctx, GGML_TYPE_F32, ne, op, name);
  if (t) t->src[0] = a;
  return t;
}

struct ggml_tensor* ggml_sum_rows(struct ggml_context* ctx, struct ggml_tensor* a) {
  return row_reduce(ctx, a, GGML_OP_SUM_ROWS, "ggml_sum_rows");
}
struct ggml_tensor* ggml_mean(struct ggml_context* ctx, struct ggml_tensor* a) {
  return row_reduce(ctx, a, GGML_OP_MEAN, "ggml_mean");
}

struct ggml_tensor* ggml_argmax(struct ggml_context* ctx, struct ggml_tensor* a) {
  if (!not_null("ggml_argmax", a)) return nullptr;
  if (!require(ggml_is_matrix(a) && is_float_type(a->type), "ggml_argmax",
               "needs a float matrix, got %s " SHAPE_FMT, ggml_type_name(a->type), SHAPE_ARGS(a)))
    return nullptr;
  const int64_t ne[4] = {a->ne[1], 1, 1, 1};
  ggml_tensor* t = new_result(ctx, GGML_TYPE_I32, ne, GGML_OP_ARGMAX, "ggml_argmax");
  if (t) t->src[0] = a;
  return t;
}

struct ggml_tensor* ggml_scale(struct ggml_context* ctx, struct ggml_tensor* a, float s) {
  return scale_impl(ctx, a, s, 0.0f, false, "ggml_scale");
}
struct ggml_tensor* ggml_scale_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float s) {
  return scale_impl(ctx, a, s, 0.0f, true, "ggml_scale_inplace");
}
struct ggml_tensor* ggml_scale_bias(struct ggml_context* ctx, struct ggml_tensor* a, float s, float b) {
  return scale_impl(ctx, a, s, b, false, "ggml_scale_bias");
}
struct ggml_tensor* ggml_scale_bias_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float s,
                                            float b) {
  return scale_impl(ctx, a, s, b, true, "ggml_scale_bias_inplace");
}

struct ggml_tensor* ggml_clamp(struct ggml_context* ctx, struct ggml_tensor* a, float min, float max) {
  ggml_tensor* t = unary_impl(ctx, a, GGML_OP_CLAMP, 0, false, "ggml_clamp");
  if (t) {
    set_param_f32(t, 0, min);
    set_param_f32(t, 1, max);
  }
  return t;
}

static ggml_tensor* fill_impl(ggml_context* ctx, ggml_tensor* a, float c, bool inplace) {
  const char* name = inplace ? "ggml_fill_inplace" : "ggml_fill";
  if (!not_null(name, a)) return nullptr;
  if (!require(is_float_type(a->type) || a->type == GGML_TYPE_I32, name, "type %s cannot be filled",
               ggml_type_name(a->type)))
    return nullptr;
  ggml_tensor* t = inplace ? inplace_view(ctx, a, GGML_OP_FILL, name) : new_like(ctx, a, GGML_OP_FILL, name);
  if (!t) return nullptr;
  // The values of a are not read: no dependency is recorded for the non-in-place form.
  t->src[0] = inplace ? a : nullptr;
  set_param_f32(t, 0, c);
  return t;
}

struct ggml_tensor* ggml_fill(struct ggml_context* ctx, struct ggml_tensor* a, float c) {
  return fill_impl(ctx, a, c, false);
}
struct ggml_tensor* ggml_fill_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float c) {
  return fill_impl(ctx, a, c, true);
}

struct ggml_tensor* ggml_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, GGML_OP_NORM, eps, false, "ggml_norm");
}
struct ggml_tensor* ggml_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, GGML_OP_NORM, eps, true, "ggml_norm_inplace");
}
struct ggml_tensor* ggml_rms_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, GGML_OP_RMS_NORM, eps, false, "ggml_rms_norm");
}
struct ggml_tensor* ggml_rms_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, GGML_OP_RMS_NORM, eps, true, "ggml_rms_norm_inplace");
}
struct ggml_tensor* ggml_l2_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, GGML_OP_L2_NORM, eps, false, "ggml_l2_norm");
}

struct ggml_tensor* ggml_group_norm(struct ggml_context* ctx, struct ggml_tensor* a, int n_groups,
                                    float eps) {
  ggml_tensor* t = norm_impl(ctx, a, GGML_OP_GROUP_NORM, eps, false, "ggml_group_norm");
  if (!t) return nullptr;
  if (!require(n_groups >= 1 && n_groups <= a->ne[2], "ggml_group_norm", "%d groups for %lld channels",
               n_groups, (long long)a->ne[2]))
    return nullptr;
  t->op_params[1] = n_groups;
  return t;
}

struct ggml_tensor* ggml_mul_mat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  const char* name = "ggml_mul_mat";
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(ggml_get_type_traits(a->type)->to_float != nullptr, name,
               "weight type %s cannot be multiplied", ggml_type_name(a->type)))
    return nullptr;
  if (!require(is_float_type(b->type), name, "the second operand has type %s", ggml_type_name(b->type)))
    return nullptr;
  if (!require(a->ne[0] == b->ne[0] && b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0, name,
               "shapes " SHAPE_FMT " and " SHAPE_FMT " do not fit", SHAPE_ARGS(a), SHAPE_ARGS(b)))
    return nullptr;
  if (!require(ggml_is_contiguous_rows(a) || a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16 ||
                   a->type == GGML_TYPE_BF16,
               name, "rows of a block-type weight must be dense"))
    return nullptr;
  const int64_t ne[4] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
  ggml_tensor* t = new_result(ctx, GGML_TYPE_F32, ne, GGML_OP_MUL_MAT, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  return t;
}

void ggml_mul_mat_set_prec(struct ggml_tensor* a, enum ggml_prec prec) {
  if (a && a->op == GGML_OP_MUL_MAT) a->op_params[0] = (int32_t)prec;
}

struct ggml_tensor* ggml_out_prod(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  (void)ctx;
  (void)a;
  (void)b;
  set_error("ggml_out_prod: not supported by this engine");
  return nullptr;
}

struct ggml_tensor* ggml_repeat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  if (!not_null("ggml_repeat", a, b, true)) return nullptr;
  return ggml_repeat_4d(ctx, a, b->ne[0], b->ne[1], b->ne[2], b->ne[3]);
}

struct ggml_tensor* ggml_repeat_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                   int64_t ne2, int64_t ne3) {
  const char* name = "ggml_repeat";
  if (!not_null(name, a)) return nullptr;
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  for (int i = 0; i < 4; ++i) {
    if (!require(a->ne[i] > 0 && ne[i] % a->ne[i] == 0, name,
                 "cannot repeat " SHAPE_FMT " to [%lld, %lld, %lld, %lld]", SHAPE_ARGS(a), (long long)ne0,
                 (long long)ne1, (long long)ne2, (long long)ne3))
      return nullptr;
  }
  if (!require(ggml_blck_size(a->type) == 1, name, "type %s cannot be repeated", ggml_type_name(a->type)))
    return nullptr;
  ggml_tensor* t = new_result(ctx, a->type, ne, GGML_OP_REPEAT, name);
  if (t) t->src[0] = a;
  return t;
}

struct ggml_tensor* ggml_concat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                int dim) {
  const char* name = "ggml_concat";
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(dim >= 0 && dim < 4, name, "dimension %d out of range", dim)) return nullptr;
  if (!require(a->type == b->type && ggml_blck_size(a->type) == 1, name,
               "types %s and %s differ or are blocks", ggml_type_name(a->type), ggml_type_name(b->type)))
    return nullptr;
  int64_t ne[4];
  for (int i = 0; i < 4; ++i) {
    if (i == dim) {
      ne[i] = a->ne[i] + b->ne[i];
    } else {
      if (!require(a->ne[i] == b->ne[i], name,
                   "shapes " SHAPE_FMT " and " SHAPE_FMT " differ outside dimension %d", SHAPE_ARGS(a),
                   SHAPE_ARGS(b), dim))
        return nullptr;
      ne[i] = a->ne[i];
    }
  }
  ggml_tensor* t = new_result(ctx, a->type, ne, GGML_OP_CONCAT, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  t->op_params[0] = dim;
  return t;
}

static bool convertible(enum ggml_type from, enum ggml_type to) {
  const bool from_ok = ggml_get_type_traits(from)->to_float != nullptr || from == GGML_TYPE_I32;
  const bool to_ok = is_float_type(to) || to == GGML_TYPE_I32 || ggml_get_type_traits(to)->from_float_ref;
  return from == to || (from_ok && to_ok);
}

struct ggml_tensor* ggml_cpy(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  const char* name = "ggml_cpy";
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(ggml_nelements(a) == ggml_nelements(b), name,
               "%lld elements " SHAPE_FMT " into %lld " SHAPE_FMT, (long long)ggml_nelements(a),
               SHAPE_ARGS(a), (long long)ggml_nelements(b), SHAPE_ARGS(b)))
    return nullptr;
  if (!require(convertible(a->type, b->type), name, "cannot convert %s to %s", ggml_type_name(a->type),
               ggml_type_name(b->type)))
    return nullptr;
  ggml_tensor* t = new_tensor_impl(ctx, b->type, 4, b->ne, b, 0, name);
  if (!t) return nullptr;
  for (int i = 0; i < 4; ++i) t->nb[i] = b->nb[i];
  t->op = GGML_OP_CPY;
  t->src[0] = a;
  t->src[1] = b;
  if (b->name[0]) {
    ggml_format_name(t, "%s (copy of %s)", b->name, a->name);
  } else {
    ggml_format_name(t, "%s (copy)", a->name);
  }
  return t;
}

struct ggml_tensor* ggml_cast(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_type type) {
  const char* name = "ggml_cast";
  if (!not_null(name, a)) return nullptr;
  if (!require(type_supported(type) && convertible(a->type, type), name, "cannot convert %s to %s",
               ggml_type_name(a->type), ggml_type_name(type)))
    return nullptr;
  if (!require(a->ne[0] % ggml_blck_size(type) == 0, name, "ne[0] = %lld is not a multiple of %s's block",
               (long long)a->ne[0], ggml_type_name(type)))
    return nullptr;
  ggml_tensor* t = new_result(ctx, type, a->ne, GGML_OP_CPY, name);
  if (!t) return nullptr;
  t->src[0] = a;
  ggml_format_name(t, "%s (copy)", a->name);
  return t;
}

struct ggml_tensor* ggml_cont(struct ggml_context* ctx, struct ggml_tensor* a) {
  if (!not_null("ggml_cont", a)) return nullptr;
  return cont_impl(ctx, a, 4, a->ne, "ggml_cont");
}
struct ggml_tensor* ggml_cont_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0) {
  const int64_t ne[1] = {ne0};
  return cont_impl(ctx, a, 1, ne, "ggml_cont_1d");
}
struct ggml_tensor* ggml_cont_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1) {
  const int64_t ne[2] = {ne0, ne1};
  return cont_impl(ctx, a, 2, ne, "ggml_cont_2d");
}
struct ggml_tensor* ggml_cont_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                 int64_t ne2) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  return cont_impl(ctx, a, 3, ne, "ggml_cont_3d");
}
struct ggml_tensor* ggml_cont_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                 int64_t ne2, int64_t ne3) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  return cont_impl(ctx, a, 4, ne, "ggml_cont_4d");
}

struct ggml_tensor* ggml_reshape(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  if (!not_null("ggml_reshape", a, b, true)) return nullptr;
  return reshape_impl(ctx, a, 4, b->ne, "ggml_reshape");
}
struct ggml_tensor* ggml_reshape_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0) {
  const int64_t ne[1] = {ne0};
  return reshape_impl(ctx, a, 1, ne, "ggml_reshape_1d");
}
struct ggml_tensor* ggml_reshape_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                    int64_t ne1) {
  const int64_t ne[2] = {ne0, ne1};
  return reshape_impl(ctx, a, 2, ne, "ggml_reshape_2d");
}
struct ggml_tensor* ggml_reshape_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                    int64_t ne2) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  return reshape_impl(ctx, a, 3, ne, "ggml_reshape_3d");
}
struct ggml_tensor* ggml_reshape_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                    int64_t ne2, int64_t ne3) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  return reshape_impl(ctx, a, 4, ne, "ggml_reshape_4d");
}

struct ggml_tensor* ggml_view_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 size_t offset) {
  const int64_t ne[1] = {ne0};
  return make_view(ctx, a, 1, ne, nullptr, offset, "ggml_view_1d");
}
struct ggml_tensor* ggml_view_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                 size_t nb1, size_t offset) {
  const int64_t ne[2] = {ne0, ne1};
  const size_t nb[1] = {nb1};
  return make_view(ctx, a, 2, ne, nb, offset, "ggml_view_2d");
}
struct ggml_tensor* ggml_view_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                 int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  const size_t nb[2] = {nb1, nb2};
  return make_view(ctx, a, 3, ne, nb, offset, "ggml_view_3d");
}
struct ggml_tensor* ggml_view_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                 int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3,
                                 size_t offset) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  const size_t nb[3] = {nb1, nb2, nb3};
  return make_view(ctx, a, 4, ne, nb, offset, "ggml_view_4d");
}

struct ggml_tensor* ggml_permute(struct ggml_context* ctx, struct ggml_tensor* a, int axis0, int axis1,
                                 int axis2, int axis3) {
  const char* name = "ggml_permute";
  if (!not_null(name, a)) return nullptr;
  const int axes[4] = {axis0, axis1, axis2, axis3};
  bool seen[4] = {false, false, false, false};
  for (int i = 0; i < 4; ++i) {
    if (!require(axes[i] >= 0 && axes[i] < 4 && !seen[axes[i]], name, "(%d, %d, %d, %d) is not a permutation",
                 axis0, axis1, axis2, axis3))
      return nullptr;
    seen[axes[i]] = true;
  }
  ggml_tensor* t = new_tensor_impl(ctx, a->type, 4, a->ne, a, 0, name);
  if (!t) return nullptr;
  for (int i = 0; i < 4; ++i) {
    t->ne[axes[i]] = a->ne[i];
    t->nb[axes[i]] = a->nb[i];
  }
  t->op = GGML_OP_PERMUTE;
  t->src[0] = a;
  for (int i = 0; i < 4; ++i) t->op_params[i] = axes[i];
  ggml_format_name(t, "%s (permuted)", a->name);
  return t;
}

struct ggml_tensor* ggml_transpose(struct ggml_context* ctx, struct ggml_tensor* a) {
  ggml_tensor* t = ggml_permute(ctx, a, 1, 0, 2, 3);
  if (t) {
    t->op = GGML_OP_TRANSPOSE;
    ggml_format_name(t, "%s (transposed)", a->name);
  }
  return t;
}

struct ggml_tensor* ggml_get_rows(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  const char* name = "ggml_get_rows";
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(b->type == GGML_TYPE_I32 || b->type == GGML_TYPE_I64, name, "indices have type %s",
               ggml_type_name(b->type)))
    return nullptr;
  if (!require(a->ne[2] == b->ne[1] && a->ne[3] == b->ne[2] && b->ne[3] == 1, name,
               "indices " SHAPE_FMT " do not fit rows of " SHAPE_FMT, SHAPE_ARGS(b), SHAPE_ARGS(a)))
    return nullptr;
  if (!require(ggml_get_type_traits(a->type)->to_float != nullptr || a->type == GGML_TYPE_I32, name,
               "rows of type %s cannot be read", ggml_type_name(a->type)))
    return nullptr;
  const int64_t ne[4] = {a->ne[0], b->ne[0], b->ne[1], b->ne[2]};
  ggml_tensor* t =
      new_result(ctx, a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32, ne, GGML_OP_GET_ROWS, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  return t;
}

struct ggml_tensor* ggml_set_rows(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                  struct ggml_tensor* c) {
  const char* name = "ggml_set_rows";
  if (!not_null(name, a, b, true) || !not_null(name, c)) return nullptr;
  if (!require(c->type == GGML_TYPE_I64 || c->type == GGML_TYPE_I32, name, "indices have type %s",
               ggml_type_name(c->type)))
    return nullptr;
  if (!require(a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3] && b->ne[1] == c->ne[0] &&
                   c->ne[1] > 0 && c->ne[2] > 0 && b->ne[2] % c->ne[1] == 0 && b->ne[3] % c->ne[2] == 0 &&
                   c->ne[3] == 1,
               name, "rows " SHAPE_FMT " with indices " SHAPE_FMT " do not fit " SHAPE_FMT, SHAPE_ARGS(b),
               SHAPE_ARGS(c), SHAPE_ARGS(a)))
    return nullptr;
  if (!require(
          is_float_type(b->type) && (is_float_type(a->type) || ggml_get_type_traits(a->type)->from_float_ref),
          name, "cannot write %s rows into %s", ggml_type_name(b->type), ggml_type_name(a->type)))
    return nullptr;
  if (!require(ggml_is_contiguous_rows(a), name, "destination rows must be dense")) return nullptr;
  ggml_tensor* t = new_tensor_impl(ctx, a->type, 4, a->ne, a, 0, name);
  if (!t) return nullptr;
  for (int i = 0; i < 4; ++i) t->nb[i] = a->nb[i];
  t->op = GGML_OP_SET_ROWS;
  t->src[0] = b;
  t->src[1] = c;
  return t;
}

struct ggml_tensor* ggml_diag_mask_inf(struct ggml_context* ctx, struct ggml_tensor* a, int n_past) {
  ggml_tensor* t = unary_impl(ctx, a, GGML_OP_DIAG_MASK_INF, 0, false, "ggml_diag_mask_inf");
  if (t) t->op_params[0] = n_past;
  return t;
}

static ggml_tensor* soft_max_impl(ggml_context* ctx, ggml_tensor* a, ggml_tensor* mask, float scale,
                                  float max_bias, bool inplace) {
  const char* name = "ggml_soft_max_ext";
  if (!not_null(name, a)) return nullptr;
  if (!require(a->type == GGML_TYPE_F32, name, "type %s is not F32", ggml_type_name(a->type))) return nullptr;
  if (mask) {
    if (!require(mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16, name, "mask type %s",
                 ggml_type_name(mask->type)))
      return nullptr;
    if (!require(mask->ne[0] == a->ne[0] && mask->ne[1] >= a->ne[1] && mask->ne[2] > 0 && mask->ne[3] > 0 &&
                     a->ne[2] % mask->ne[2] == 0 && a->ne[3] % mask->ne[3] == 0,
                 name, "mask " SHAPE_FMT " does not fit scores " SHAPE_FMT, SHAPE_ARGS(mask), SHAPE_ARGS(a)))
      return nullptr;
  }
  ggml_tensor* t =
      inplace ? inplace_view(ctx, a, GGML_OP_SOFT_MAX, name) : new_like(ctx, a, GGML_OP_SOFT_MAX, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = mask;
  set_param_f32(t, 0, scale);
  set_param_f32(t, 1, max_bias);
  return t;
}

struct ggml_tensor* ggml_soft_max(struct ggml_context* ctx, struct ggml_tensor* a) {
  return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, false);
}
struct ggml_tensor* ggml_soft_max_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true);
}
struct ggml_tensor* ggml_soft_max_ext(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* mask, float scale, float max_bias) {
  return soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

struct ggml_tensor* ggml_rope(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                              int n_dims, int mode) {
  return rope_impl(ctx, a, b, nullptr, n_dims, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, false);
}

struct ggml_tensor* ggml_rope_ext(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                  struct ggml_tensor* c, int n_dims, int mode, int n_ctx_orig,
                                  float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                  float beta_fast, float beta_slow) {
  return rope_impl(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                   beta_fast, beta_slow, false);
}

struct ggml_tensor* ggml_rope_ext_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b, struct ggml_tensor* c, int n_dims, int mode,
                                          int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                          float attn_factor, float beta_fast, float beta_slow) {
  return rope_impl(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                   beta_fast, beta_slow, true);
}

struct ggml_tensor* ggml_im2col(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D,
                                enum ggml_type dst_type) {
  const char* name = "ggml_im2col";
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(s0 > 0 && d0 > 0 && p0 >= 0 && (!is_2D || (s1 > 0 && d1 > 0 && p1 >= 0)), name,
               "strides and dilations must be positive and paddings not negative"))
    return nullptr;
  if (!require(dst_type == GGML_TYPE_F32 || dst_type == GGML_TYPE_F16, name,
               "result type %s is not F32 or F16", ggml_type_name(dst_type)))
    return nullptr;
  if (!require(is_float_type(b->type), name, "input type %s is not a float type", ggml_type_name(b->type)))
    return nullptr;
  int64_t ne[4];
  if (is_2D) {
    if (!require(a->ne[2] == b->ne[2], name,
                 "kernel " SHAPE_FMT " and input " SHAPE_FMT " differ in channels", SHAPE_ARGS(a),
                 SHAPE_ARGS(b)))
      return nullptr;
    const int64_t OW = conv_out_size(b->ne[0], a->ne[0], s0, p0, d0);
    const int64_t OH = conv_out_size(b->ne[1], a->ne[1], s1, p1, d1);
    if (!require(OW > 0 && OH > 0, name, "kernel " SHAPE_FMT " is larger than the padded input " SHAPE_FMT,
                 SHAPE_ARGS(a), SHAPE_ARGS(b)))
      return nullptr;
    ne[0] = a->ne[2] * a->ne[1] * a->ne[0];
    ne[1] = OW;
    ne[2] = OH;
    ne[3] = b->ne[3];
  } else {
    if (!require(a->ne[1] == b->ne[1], name,
                 "kernel " SHAPE_FMT " and input " SHAPE_FMT " differ in channels", SHAPE_ARGS(a),
                 SHAPE_ARGS(b)))
      return nullptr;
    const int64_t OW = conv_out_size(b->ne[0], a->ne[0], s0, p0, d0);
    if (!require(OW > 0, name, "kernel " SHAPE_FMT " is larger than the padded input " SHAPE_FMT,
                 SHAPE_ARGS(a), SHAPE_ARGS(b)))
      return nullptr;
    ne[0] = a->ne[1] * a->ne[0];
    ne[1] = OW;
    ne[2] = b->ne[2];
    ne[3] = b->ne[3];
  }
  ggml_tensor* t = new_result(ctx, dst_type, ne, GGML_OP_IM2COL, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  const int32_t params[7] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
  std::memcpy(t->op_params, params, sizeof(params));
  // Kernel extents are needed at compute time; the kernel's data is not read.
  t->op_params[7] = (int32_t)a->ne[0];
  t->op_params[8] = (int32_t)a->ne[1];
  return t;
}

static ggml_tensor* conv_impl(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int p0,
                              int p1, int d0, int d1, enum ggml_op op, const char* name) {
  if (!not_null(name, a, b, true)) return nullptr;
  if (!require(s0 > 0 && s1 > 0 && d0 > 0 && d1 > 0 && p0 >= 0 && p1 >= 0, name,
               "strides and dilations must be positive and paddings not negative"))
    return nullptr;
  if (!require(is_float_type(a->type) && is_float_type(b->type), name, "types %s and %s are not float types",
               ggml_type_name(a->type), ggml_type_name(b->type)))
    return nullptr;
  const bool depthwise = op == GGML_OP_CONV_2D_DW_DIRECT;
  if (depthwise) {
    if (!require(a->ne[2] == 1 && a->ne[3] == b->ne[2], name,
                 "depthwise kernel " SHAPE_FMT " does not fit input channels of " SHAPE_FMT, SHAPE_ARGS(a),
                 SHAPE_ARGS(b)))
      return nullptr;
  } else {
    if (!require(a->ne[2] == b->ne[2], name,
                 "kernel " SHAPE_FMT " and input " SHAPE_FMT " differ in channels", SHAPE_ARGS(a),
                 SHAPE_ARGS(b)))
      return nullptr;
  }
  const int64_t OW = conv_out_size(b->ne[0], a->ne[0], s0, p0, d0);
  const int64_t OH = conv_out_size(b->ne[1], a->ne[1], s1, p1, d1);
  if (!require(OW > 0 && OH > 0, name, "kernel " SHAPE_FMT " is larger than the padded input " SHAPE_FMT,
               SHAPE_ARGS(a), SHAPE_ARGS(b)))
    return nullptr;
  const int64_t ne[4] = {OW, OH, depthwise ? b->ne[2] : a->ne[3], b->ne[3]};
  ggml_tensor* t = new_result(ctx, GGML_TYPE_F32, ne, op, name);
  if (!t) return nullptr;
  t->src[0] = a;
  t->src[1] = b;
  const int32_t params[6] = {s0, s1, p0, p1, d0, d1};
  std::memcpy(t->op_params, params, sizeof(params));
  return t;
}

struct ggml_tensor* ggml_conv_1d(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                 int s0, int p0, int d0) {
  const char* name = "ggml_conv_1d";
  if (!not_null(name, a, b, true)) return nullptr;
  // A 1-D convolution is the 2-D one over inputs of height 1.
  const int64_t kne[4] = {a->ne[0], 1, a->ne[1], a->ne[2]};
  const size_t knb[3] = {a->nb[1], a->nb[1], a->nb[2]};
  const int64_t xne[4] = {b->ne[0], 1, b->ne[1], b->ne[2]};
  const size_t xnb[3] = {b->nb[1], b->nb[1], b->nb[2]};
  ggml_tensor* k = make_view(ctx, a, 4, kne, knb, 0, name);
  ggml_tensor* x = make_view(ctx, b, 4, xne, xnb, 0, name);
  if (!k || !x) return nullptr;
  ggml_tensor* y = conv_impl(ctx, k, x, s0, 1, p0, 0, d0, 1, GGML_OP_CONV_2D, name);
  if (!y) return nullptr;
  const int64_t yne[3] = {y->ne[0], y->ne[2], y->ne[3]};
  return reshape_impl(ctx, y, 3, yne, name);
}

struct ggml_tensor* ggml_conv_2d(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                 int s0, int s1, int p0, int p1, int d0, int d1) {
  return conv_impl(ctx, a, b, s0, s1, p0, p1, d0, d1, GGML_OP_CONV_2D, "ggml_conv_2d");
}

struct ggml_tensor* ggml_conv_2d_dw_direct(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b, int stride0, int stride1, int pad0,
                                           int pad1, int dilation0, int dilation1) {
  return conv_impl(ctx, a, b, stride0, stride1, pad0, pad1, dilation0, dilation1, GGML_OP_CONV_2D_DW_DIRECT,
                   "ggml_conv_2d_dw_direct");
}

struct ggml_tensor* ggml_pad_ext(struct ggml_context* ctx, struct ggml_tensor* a, int lp0, int rp0, int lp1,
                                 int rp1, int lp2, int rp2, int lp3, int rp3) {
  const char* name = "ggml_pad_ext";
  if (!not_null(name, a)) return nullptr;
  const int pads[8] = {lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3};
  for (int p : pads) {
    if (!require(p >= 0, name, "negative padding %d", p)) return nullptr;
  }
  if (!require(is_float_type(a->type), name, "type %s is not a float type", ggml_type_name(a->type)))
    return nullptr;
  int64_t ne[4];
  for (int i = 0; i < 4; ++i) ne[i] = a->ne[i] + pads[2 * i] + pads[2 * i + 1];
  ggml_tensor* t = new_result(ctx, a->type, ne, GGML_OP_PAD, name);
  if (!t) return nullptr;
  t->src[0] = a;
  std::memcpy(t->op_params, pads, sizeof(pads));
  return t;
}

struct ggml_tensor* ggml_pad(struct ggml_context* ctx, struct ggml_tensor* a, int p0, int p1, int p2,
                             int p3) {
  return ggml_pad_ext(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3);
}

struct ggml_tensor* ggml_flash_attn_ext(struct ggml_context* ctx, struct ggml_tensor* q,
                                        struct ggml_tensor* k, struct ggml_tensor* v,
                                        struct ggml_tensor* mask, float scale, float max_bias,
                                        float logit_softcap) {
  const char* name = "ggml_flash_attn_ext";
  if (!not_null(name, q, k, true) || !not_null(name, v)) return nullptr;
  // Keys and values may be any type with a float conversion (F16, BF16 or a block type with dense rows).
  if (!require(is_float_type(q->type) && ggml_get_type_traits(k->type)->to_float &&
                   ggml_get_type_traits(v->type)->to_float && ggml_is_contiguous_rows(k) &&
                   ggml_is_contiguous_rows(v),
               name, "q must be a float type and k, v convertible with dense rows (got %s, %s, %s)",
               ggml_type_name(q->type), ggml_type_name(k->type), ggml_type_name(v->type)))
    return nullptr;
  if (!require(q->ne[0] == k->ne[0] && k->ne[1] == v->ne[1] && k->ne[2] == v->ne[2] && k->ne[3] == v->ne[3] &&
                   k->ne[2] > 0 && k->ne[3] > 0 && q->ne[2] % k->ne[2] == 0 && q->ne[3] % k->ne[3] == 0,
               name, "q " SHAPE_FMT ", k " SHAPE_FMT " and v " SHAPE_FMT " do not fit", SHAPE_ARGS(q),
               SHAPE_ARGS(k), SHAPE_ARGS(v)))
    return nullptr;
  if (mask) {
    if (!require(mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32, name, "mask type %s",
                 ggml_type_name(mask->type)))
      return nullptr;
    if (!require(mask->ne[0] == k->ne[1] && mask->ne[1] >= q->ne[1] && mask->ne[2] > 0 && mask->ne[3] > 0 &&
                     q->ne[2] % mask->ne[2] == 0 && q->ne[3] % mask->ne[3] == 0,
                 name, "mask " SHAPE_FMT " does not fit %lld keys and queries " SHAPE_FMT, SHAPE_ARGS(mask),
                 (long long)k->ne[1], SHAPE_ARGS(q)))
      return nullptr;
  }
  const int64_t ne[4] = {v->ne[0], q->ne[2], q->ne[1], q->ne[3]};
  ggml_tensor* t = new_result(ctx, GGML_TYPE_F32, ne, GGML_OP_FLASH_ATTN_EXT, name);
  if (!t) return nullptr;
  t->src[0] = q;
  t->src[1] = k;
  t->src[2] = v;
  t->src[3] = mask;
  set_param_f32(t, 0, scale);
  set_param_f32(t, 1, max_bias);
  set_param_f32(t, 2, logit_softcap);
  return t;
}

void ggml_flash_attn_ext_set_prec(struct ggml_tensor* a, enum ggml_prec prec) {
  if (a && a->op == GGML_OP_FLASH_ATTN_EXT) a->op_params[3] = (int32_t)prec;
}

enum ggml_prec ggml_flash_attn_ext_get_prec(const struct ggml_tensor* a) {
  return a && a->op == GGML_OP_FLASH_ATTN_EXT ? (enum ggml_prec)a->op_params[3] : GGML_PREC_DEFAULT;
}

}  // extern "C"
