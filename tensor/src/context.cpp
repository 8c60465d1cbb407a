// Contexts and tensors: the arena that holds tensor records (and, without no_alloc, their data),
// tensor creation with checked sizes, names, flags, shape queries, views, reshapes and permutations,
// and the timer. Every failure is an error value (see ggml.h).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "context_impl.h"
#include "internal.h"

using namespace tensor_internal;

namespace {

constexpr size_t kAlign = GGML_MEM_ALIGN;

std::chrono::steady_clock::time_point g_time_start = std::chrono::steady_clock::now();

}  // namespace

namespace tensor_internal {

void* context_alloc(struct ggml_context* ctx, size_t size, enum ggml_object_type type, const char* what) {
  const size_t need = align_up(sizeof(ggml_object), kAlign) + align_up(size, kAlign);
  if (size > ctx->mem_size || ctx->used + need > ctx->mem_size || ctx->used + need < ctx->used) {
    set_error("%s: not enough space in the context's memory pool (needed %zu, available %zu)", what,
              ctx->used + need, ctx->mem_size);
    return nullptr;
  }
  ggml_object* obj = (ggml_object*)(ctx->mem + ctx->used);
  obj->offs = ctx->used + align_up(sizeof(ggml_object), kAlign);
  obj->size = align_up(size, kAlign);
  obj->next = nullptr;
  obj->type = type;
  if (ctx->objects_end) {
    ctx->objects_end->next = obj;
  } else {
    ctx->objects_begin = obj;
  }
  ctx->objects_end = obj;
  ctx->used += need;
  void* p = ctx->mem + obj->offs;
  std::memset(p, 0, size);
  return p;
}

struct ggml_tensor* new_tensor_impl(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                    const int64_t* ne, struct ggml_tensor* view_src, size_t view_offs,
                                    const char* what) {
  if (!ctx) {
    set_error("%s: no context", what);
    return nullptr;
  }
  if (n_dims < 1 || n_dims > GGML_MAX_DIMS || !ne) {
    set_error("%s: invalid number of dimensions %d", what, n_dims);
    return nullptr;
  }
  if (!type_supported(type)) {
    set_error("%s: unsupported tensor type %d (%s)", what, (int)type, ggml_type_name(type));
    return nullptr;
  }
  int64_t extents[4] = {1, 1, 1, 1};
  for (int i = 0; i < n_dims; ++i) extents[i] = ne[i];
  const size_t nbytes = checked_nbytes(type, extents);
  if (nbytes == SIZE_MAX) {
    set_error("%s: invalid extents [%lld, %lld, %lld, %lld] for type %s", what, (long long)extents[0],
              (long long)extents[1], (long long)extents[2], (long long)extents[3], ggml_type_name(type));
    return nullptr;
  }
  if (view_src && view_src->view_src) {
    view_offs += view_src->view_offs;
    view_src = view_src->view_src;
  }
  const bool own_data = !view_src && !ctx->no_alloc;
  ggml_tensor* t = (ggml_tensor*)context_alloc(ctx, sizeof(ggml_tensor) + (own_data ? nbytes : 0),
                                               GGML_OBJECT_TYPE_TENSOR, what);
  if (!t) return nullptr;
  t->type = type;
  for (int i = 0; i < 4; ++i) t->ne[i] = extents[i];
  t->nb[0] = ggml_type_size(type);
  t->nb[1] = t->nb[0] * (size_t)(t->ne[0] / ggml_blck_size(type));
  for (int i = 2; i < 4; ++i) t->nb[i] = t->nb[i - 1] * (size_t)t->ne[i - 1];
  t->op = GGML_OP_NONE;
  t->view_src = view_src;
  t->view_offs = view_offs;
  if (view_src) {
    t->buffer = view_src->buffer;
    if (view_src->data) t->data = (char*)view_src->data + view_offs;
  } else if (own_data) {
    t->data = (char*)(t + 1);
  }
  ctx->n_tensors++;
  return t;
}

}  // namespace tensor_internal

extern "C" {

const char* ggml_status_to_string(enum ggml_status status) {
  switch (status) {
    case GGML_STATUS_ALLOC_FAILED:
      return "GGML status: error (failed to allocate memory)";
    case GGML_STATUS_FAILED:
      return "GGML status: error (operation failed)";
    case GGML_STATUS_SUCCESS:
      return "GGML status: success";
    case GGML_STATUS_ABORTED:
      return "GGML status: warning (operation aborted)";
  }
  return "GGML status: unknown";
}

void ggml_time_init(void) {}

int64_t ggml_time_ms(void) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               g_time_start)
      .count();
}

int64_t ggml_time_us(void) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               g_time_start)
      .count();
}

int64_t ggml_cycles(void) {
  return (int64_t)__builtin_ia32_rdtsc();
}
int64_t ggml_cycles_per_ms(void) {
  return 1000000;
}

size_t ggml_tensor_overhead(void) {
  return align_up(sizeof(ggml_object), kAlign) + align_up(sizeof(ggml_tensor), kAlign);
}

struct ggml_context* ggml_init(struct ggml_init_params params) {
  ggml_context* ctx = new (std::nothrow) ggml_context();
  if (!ctx) {
    set_error("ggml_init: out of memory");
    return nullptr;
  }
  const size_t size = params.mem_size == 0 ? kAlign : align_up(params.mem_size, kAlign);
  if (params.mem_buffer) {
    ctx->mem = (char*)params.mem_buffer;
    ctx->mem_size = params.mem_size;
    ctx->owns_mem = false;
  } else {
    // A large pool (a graph's context is often sized for the largest graph it may hold) is mapped, so
    // that only the pages its tensors use become resident and all go back when it is freed.
    if (size >= kMappedBytes) {
      ctx->mem = (char*)map_block(size, 4096, false);
    } else {
      ctx->mem = (char*)std::aligned_alloc(kAlign, size);
    }
    if (!ctx->mem) {
      set_error("ggml_init: cannot allocate a memory pool of %zu bytes", size);
      delete ctx;
      return nullptr;
    }
    ctx->mem_size = size;
    ctx->owns_mem = true;
  }
  ctx->no_alloc = params.no_alloc;
  return ctx;
}

void ggml_reset(struct ggml_context* ctx) {
  if (!ctx) return;
  ctx->used = 0;
  ctx->n_tensors = 0;
  ctx->objects_begin = nullptr;
  ctx->objects_end = nullptr;
}

void ggml_free(struct ggml_context* ctx) {
  if (!ctx) return;
  if (ctx->owns_mem && ctx->mem_size >= kMappedBytes) {  // mapped by ggml_init
    unmap_block(ctx->mem, ctx->mem_size);
  } else if (ctx->owns_mem) {
    std::free(ctx->mem);
  }
  delete ctx;
}

size_t ggml_used_mem(const struct ggml_context* ctx) {
  return ctx ? ctx->used : 0;
}
size_t ggml_get_mem_size(const struct ggml_context* ctx) {
  return ctx ? ctx->mem_size : 0;
}
void* ggml_get_mem_buffer(const struct ggml_context* ctx) {
  return ctx ? ctx->mem : nullptr;
}
bool ggml_get_no_alloc(struct ggml_context* ctx) {
  return ctx ? ctx->no_alloc : false;
}
void ggml_set_no_alloc(struct ggml_context* ctx, bool no_alloc) {
  if (ctx) ctx->no_alloc = no_alloc;
}

size_t ggml_get_max_tensor_size(const struct ggml_context* ctx) {
  size_t max = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
    const size_t n = ggml_nbytes(t);
    if (n > max) max = n;
  }
  return max;
}

struct ggml_tensor* ggml_new_tensor(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                    const int64_t* ne) {
  return new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0, "ggml_new_tensor");
}

struct ggml_tensor* ggml_new_tensor_1d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0) {
  const int64_t ne[1] = {ne0};
  return new_tensor_impl(ctx, type, 1, ne, nullptr, 0, "ggml_new_tensor_1d");
}

struct ggml_tensor* ggml_new_tensor_2d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                       int64_t ne1) {
  const int64_t ne[2] = {ne0, ne1};
  return new_tensor_impl(ctx, type, 2, ne, nullptr, 0, "ggml_new_tensor_2d");
}

struct ggml_tensor* ggml_new_tensor_3d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                       int64_t ne1, int64_t ne2) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  return new_tensor_impl(ctx, type, 3, ne, nullptr, 0, "ggml_new_tensor_3d");
}

struct ggml_tensor* ggml_new_tensor_4d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                       int64_t ne1, int64_t ne2, int64_t ne3) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  return new_tensor_impl(ctx, type, 4, ne, nullptr, 0, "ggml_new_tensor_4d");
}

struct ggml_tensor* ggml_new_i32(struct ggml_context* ctx, int32_t value) {
  if (ctx && ctx->no_alloc) {
    set_error("ggml_new_i32: the context has no data (no_alloc)");
    return nullptr;
  }
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  if (t) *(int32_t*)t->data = value;
  return t;
}

struct ggml_tensor* ggml_new_f32(struct ggml_context* ctx, float value) {
  if (ctx && ctx->no_alloc) {
    set_error("ggml_new_f32: the context has no data (no_alloc)");
    return nullptr;
  }
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  if (t) *(float*)t->data = value;
  return t;
}

struct ggml_tensor* ggml_dup_tensor(struct ggml_context* ctx, const struct ggml_tensor* src) {
  if (!src) {
    set_error("ggml_dup_tensor: NULL source");
    return nullptr;
  }
  return new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, nullptr, 0, "ggml_dup_tensor");
}

struct ggml_tensor* ggml_view_tensor(struct ggml_context* ctx, struct ggml_tensor* src) {
  if (!src) {
    set_error("ggml_view_tensor: NULL source");
    return nullptr;
  }
  ggml_tensor* t = new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0, "ggml_view_tensor");
  if (!t) return nullptr;
  ggml_format_name(t, "%s (view)", src->name);
  for (int i = 0; i < 4; ++i) t->nb[i] = src->nb[i];
  return t;
}

struct ggml_tensor* ggml_get_first_tensor(const struct ggml_context* ctx) {
  if (!ctx) return nullptr;
  for (ggml_object* obj = ctx->objects_begin; obj; obj = obj->next) {
    if (obj->type == GGML_OBJECT_TYPE_TENSOR) return (ggml_tensor*)(ctx->mem + obj->offs);
  }
  return nullptr;
}

struct ggml_tensor* ggml_get_next_tensor(const struct ggml_context* ctx, struct ggml_tensor* tensor) {
  if (!ctx || !tensor) return nullptr;
  ggml_object* obj = (ggml_object*)((char*)tensor - align_up(sizeof(ggml_object), kAlign));
  for (obj = obj->next; obj; obj = obj->next) {
    if (obj->type == GGML_OBJECT_TYPE_TENSOR) return (ggml_tensor*)(ctx->mem + obj->offs);
  }
  return nullptr;
}

struct ggml_tensor* ggml_get_tensor(struct ggml_context* ctx, const char* name) {
  if (!ctx || !name) return nullptr;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
    if (std::strcmp(t->name, name) == 0) return t;
  }
  return nullptr;
}

void* ggml_get_data(const struct ggml_tensor* tensor) {
  return tensor ? tensor->data : nullptr;
}

float* ggml_get_data_f32(const struct ggml_tensor* tensor) {
  if (!tensor || tensor->type != GGML_TYPE_F32) return nullptr;
  return (float*)tensor->data;
}

const char* ggml_get_name(const struct ggml_tensor* tensor) {
  return tensor ? tensor->name : "";
}

struct ggml_tensor* ggml_set_name(struct ggml_tensor* tensor, const char* name) {
  if (!tensor) return nullptr;
  if (!name) name = "";
  size_t n = std::strlen(name);
  if (n > GGML_MAX_NAME - 1) n = GGML_MAX_NAME - 1;
  std::memcpy(tensor->name, name, n);
  tensor->name[n] = '\0';
  return tensor;
}

struct ggml_tensor* ggml_format_name(struct ggml_tensor* tensor, const char* fmt, ...) {
  if (!tensor) return nullptr;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
  va_end(args);
  return tensor;
}

void ggml_set_input(struct ggml_tensor* tensor) {
  if (tensor) tensor->flags |= GGML_TENSOR_FLAG_INPUT;
}
void ggml_set_output(struct ggml_tensor* tensor) {
  if (tensor) tensor->flags |= GGML_TENSOR_FLAG_OUTPUT;
}
void ggml_set_param(struct ggml_tensor* tensor) {
  if (tensor) tensor->flags |= GGML_TENSOR_FLAG_PARAM;
}

// ---- shape queries ----

int64_t ggml_nelements(const struct ggml_tensor* t) {
  return t ? t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3] : 0;
}

int64_t ggml_nrows(const struct ggml_tensor* t) {
  return t ? t->ne[1] * t->ne[2] * t->ne[3] : 0;
}

size_t ggml_nbytes(const struct ggml_tensor* t) {
  if (!t) return 0;
  for (int i = 0; i < 4; ++i) {
    if (t->ne[i] <= 0) return 0;
  }
  const int64_t blck = ggml_blck_size(t->type);
  if (blck <= 0) return 0;
  size_t nbytes;
  if (blck == 1) {
    nbytes = ggml_type_size(t->type);
    for (int i = 0; i < 4; ++i) nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
  } else {
    nbytes = (size_t)(t->ne[0] / blck) * t->nb[0];
    for (int i = 1; i < 4; ++i) nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
  }
  return nbytes;
}

size_t ggml_nbytes_pad(const struct ggml_tensor* t) {
  return align_up(ggml_nbytes(t), GGML_MEM_ALIGN);
}

size_t ggml_element_size(const struct ggml_tensor* t) {
  return t ? ggml_type_size(t->type) : 0;
}

int ggml_n_dims(const struct ggml_tensor* t) {
  if (!t) return 0;
  for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
    if (t->ne[i] > 1) return i + 1;
  }
  return 1;
}

bool ggml_is_transposed(const struct ggml_tensor* t) {
  return t && t->nb[0] > t->nb[1];
}

bool ggml_is_permuted(const struct ggml_tensor* t) {
  return t && (t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3]);
}

bool ggml_is_empty(const struct ggml_tensor* t) {
  if (!t) return true;
  for (int i = 0; i < 4; ++i) {
    if (t->ne[i] == 0) return true;
  }
  return false;
}

bool ggml_is_scalar(const struct ggml_tensor* t) {
  return t && t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
bool ggml_is_vector(const struct ggml_tensor* t) {
  return t && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
bool ggml_is_matrix(const struct ggml_tensor* t) {
  return t && t->ne[2] == 1 && t->ne[3] == 1;
}
bool ggml_is_3d(const struct ggml_tensor* t) {
  return t && t->ne[3] == 1;
}

static bool contiguous_n(const struct ggml_tensor* t, int n) {
  if (!t) return false;
  size_t next = ggml_type_size(t->type);
  if (t->ne[0] != ggml_blck_size(t->type) && t->nb[0] != next) return false;
  next *= (size_t)(t->ne[0] / ggml_blck_size(t->type));
  for (int i = 1; i < GGML_MAX_DIMS; ++i) {
    if (t->ne[i] != 1) {
      if (i > n) {
        if (t->nb[i] != next) return false;
        next *= (size_t)t->ne[i];
      } else {
        next = t->ne[i] * t->nb[i];
      }
    }
  }
  return true;
}

bool ggml_is_contiguous(const struct ggml_tensor* t) {
  return contiguous_n(t, 0);
}
bool ggml_is_contiguous_0(const struct ggml_tensor* t) {
  return contiguous_n(t, 0);
}
bool ggml_is_contiguous_1(const struct ggml_tensor* t) {
  return contiguous_n(t, 1);
}
bool ggml_is_contiguous_2(const struct ggml_tensor* t) {
  return contiguous_n(t, 2);
}

bool ggml_is_contiguous_rows(const struct ggml_tensor* t) {
  return t && (t->ne[0] == ggml_blck_size(t->type) || t->nb[0] == ggml_type_size(t->type));
}

bool ggml_is_contiguously_allocated(const struct ggml_tensor* t) {
  return t && ggml_nbytes(t) == (size_t)ggml_nelements(t) * ggml_type_size(t->type) / ggml_blck_size(t->type);
}

bool ggml_are_same_shape(const struct ggml_tensor* a, const struct ggml_tensor* b) {
  return a && b && a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] &&
         a->ne[3] == b->ne[3];
}

bool ggml_are_same_stride(const struct ggml_tensor* a, const struct ggml_tensor* b) {
  return a && b && a->nb[0] == b->nb[0] && a->nb[1] == b->nb[1] && a->nb[2] == b->nb[2] &&
         a->nb[3] == b->nb[3];
}

bool ggml_can_repeat(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
  if (!t0 || !t1) return false;
  if (ggml_is_empty(t0)) return ggml_is_empty(t1);
  for (int i = 0; i < 4; ++i) {
    if (t1->ne[i] % t0->ne[i] != 0) return false;
  }
  return true;
}

// ---- host element access ----

struct ggml_tensor* ggml_set_zero(struct ggml_tensor* tensor) {
  if (tensor && tensor->data) std::memset(tensor->data, 0, ggml_nbytes(tensor));
  return tensor;
}

static bool host_index(const struct ggml_tensor* t, int64_t i, char** p) {
  if (!t || !t->data || i < 0 || i >= ggml_nelements(t)) {
    set_error("element access: index %lld out of range or tensor without data", (long long)i);
    return false;
  }
  const int64_t i0 = i % t->ne[0];
  const int64_t i1 = (i / t->ne[0]) % t->ne[1];
  const int64_t i2 = (i / (t->ne[0] * t->ne[1])) % t->ne[2];
  const int64_t i3 = i / (t->ne[0] * t->ne[1] * t->ne[2]);
  *p = (char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
  return true;
}

static float read_as_float(const struct ggml_tensor* t, const char* p) {
  switch (t->type) {
    case GGML_TYPE_F32:
      return *(const float*)p;
    case GGML_TYPE_F16:
      return ggml_fp16_to_fp32(*(const ggml_fp16_t*)p);
    case GGML_TYPE_BF16:
      return ggml_bf16_to_fp32(*(const ggml_bf16_t*)p);
    case GGML_TYPE_I8:
      return *(const int8_t*)p;
    case GGML_TYPE_I16:
      return *(const int16_t*)p;
    case GGML_TYPE_I32:
      return (float)*(const int32_t*)p;
    case GGML_TYPE_I64:
      return (float)*(const int64_t*)p;
    default:
      return 0.0f;
  }
}

static void write_from_float(const struct ggml_tensor* t, char* p, float v) {
  switch (t->type) {
    case GGML_TYPE_F32:
      *(float*)p = v;
      break;
    case GGML_TYPE_F16:
      *(ggml_fp16_t*)p = ggml_fp32_to_fp16(v);
      break;
    case GGML_TYPE_BF16:
      *(ggml_bf16_t*)p = ggml_fp32_to_bf16(v);
      break;
    case GGML_TYPE_I8:
      *(int8_t*)p = (int8_t)v;
      break;
    case GGML_TYPE_I16:
      *(int16_t*)p = (int16_t)v;
      break;
    case GGML_TYPE_I32:
      *(int32_t*)p = (int32_t)v;
      break;
    case GGML_TYPE_I64:
      *(int64_t*)p = (int64_t)v;
      break;
    default:
      break;
  }
}

struct ggml_tensor* ggml_set_i32(struct ggml_tensor* tensor, int32_t value) {
  if (!tensor) return nullptr;
  for (int64_t i = 0; i < ggml_nelements(tensor); ++i) ggml_set_i32_1d(tensor, (int)i, value);
  return tensor;
}

struct ggml_tensor* ggml_set_f32(struct ggml_tensor* tensor, float value) {
  if (!tensor) return nullptr;
  for (int64_t i = 0; i < ggml_nelements(tensor); ++i) ggml_set_f32_1d(tensor, (int)i, value);
  return tensor;
}

int32_t ggml_get_i32_1d(const struct ggml_tensor* tensor, int i) {
  char* p;
  if (!host_index(tensor, i, &p)) return 0;
  if (tensor->type == GGML_TYPE_I32) return *(int32_t*)p;
  if (tensor->type == GGML_TYPE_I64) return (int32_t) * (int64_t*)p;
  return (int32_t)read_as_float(tensor, p);
}

void ggml_set_i32_1d(const struct ggml_tensor* tensor, int i, int32_t value) {
  char* p;
  if (!host_index(tensor, i, &p)) return;
  if (tensor->type == GGML_TYPE_I32) {
    *(int32_t*)p = value;
  } else if (tensor->type == GGML_TYPE_I64) {
    *(int64_t*)p = value;
  } else {
    write_from_float(tensor, p, (float)value);
  }
}

float ggml_get_f32_1d(const struct ggml_tensor* tensor, int i) {
  char* p;
  if (!host_index(tensor, i, &p)) return 0.0f;
  return read_as_float(tensor, p);
}

void ggml_set_f32_1d(const struct ggml_tensor* tensor, int i, float value) {
  char* p;
  if (!host_index(tensor, i, &p)) return;
  write_from_float(tensor, p, value);
}

float ggml_get_f32_nd(const struct ggml_tensor* t, int i0, int i1, int i2, int i3) {
  if (!t || !t->data || i0 < 0 || i1 < 0 || i2 < 0 || i3 < 0 || i0 >= t->ne[0] || i1 >= t->ne[1] ||
      i2 >= t->ne[2] || i3 >= t->ne[3]) {
    set_error("ggml_get_f32_nd: index out of range or tensor without data");
    return 0.0f;
  }
  const char* p = (const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
  return read_as_float(t, p);
}

}  // extern "C"
