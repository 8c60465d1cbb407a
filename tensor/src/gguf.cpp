// GGUF reading and writing. The reader checks every count, length, type and offset against what the
// file can hold before it allocates or reads, so a damaged or hostile file is refused with a message
// instead of reading out of bounds; the writer lays files out as the reader expects (version 3).
#include "gguf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

using namespace tensor_internal;

namespace {

size_t gguf_type_size(enum gguf_type t) {
  switch (t) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL:
      return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
      return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32:
      return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

struct KV {
  std::string key;
  enum gguf_type type = GGUF_TYPE_COUNT;
  enum gguf_type arr_type = GGUF_TYPE_COUNT;  // for arrays
  size_t n = 0;                               // element count (1 for scalars)
  std::vector<uint8_t> data;                  // scalars and non-string arrays
  std::vector<std::string> strs;              // strings and string arrays
};

struct TensorInfo {
  std::string name;
  int n_dims = 1;
  int64_t ne[4] = {1, 1, 1, 1};
  enum ggml_type type = GGML_TYPE_F32;
  size_t offset = 0;  // within the data section
  size_t size = 0;
  const void* data = nullptr;  // for writing
};

}  // namespace

struct gguf_context {
  uint32_t version = GGUF_VERSION;
  size_t alignment = GGUF_DEFAULT_ALIGNMENT;
  size_t data_offset = 0;
  std::vector<KV> kvs;
  std::vector<TensorInfo> tensors;
};

namespace {

class Reader {
 public:
  Reader(FILE* f, size_t size) : f_(f), size_(size) {}
  size_t remaining() const { return size_ - pos_; }
  size_t pos() const { return pos_; }

  bool bytes(void* dst, size_t n) {
    if (n > remaining()) return false;
    if (n && std::fread(dst, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  template <typename T>
  bool value(T* v) {
    return bytes(v, sizeof(T));
  }
  bool string(std::string* s) {
    uint64_t len;
    if (!value(&len)) return false;
    if (len > remaining()) return false;
    s->resize((size_t)len);
    return bytes(s->data(), (size_t)len);
  }

 private:
  FILE* f_;
  size_t size_;
  size_t pos_ = 0;
};

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

bool fail(const char* fname, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool fail(const char* fname, const char* fmt, ...) {
  char msg[400];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(msg, sizeof(msg), fmt, args);
  va_end(args);
  set_error("gguf: %s: %s", fname, msg);
  return false;
}

bool read_kv(Reader& r, const char* fname, KV* kv) {
  if (!r.string(&kv->key)) return fail(fname, "truncated key name");
  int32_t type;
  if (!r.value(&type)) return fail(fname, "truncated type of key \"%s\"", kv->key.c_str());
  if (type < 0 || type >= GGUF_TYPE_COUNT)
    return fail(fname, "key \"%s\" has unknown type %d", kv->key.c_str(), type);
  kv->type = (enum gguf_type)type;
  if (kv->type == GGUF_TYPE_STRING) {
    kv->n = 1;
    kv->strs.resize(1);
    if (!r.string(&kv->strs[0])) return fail(fname, "truncated string value of key \"%s\"", kv->key.c_str());
    return true;
  }
  if (kv->type == GGUF_TYPE_ARRAY) {
    int32_t at;
    uint64_t n;
    if (!r.value(&at) || !r.value(&n))
      return fail(fname, "truncated array header of key \"%s\"", kv->key.c_str());
    if (at < 0 || at >= GGUF_TYPE_COUNT || at == GGUF_TYPE_ARRAY)
      return fail(fname, "array key \"%s\" has unsupported element type %d", kv->key.c_str(), at);
    kv->arr_type = (enum gguf_type)at;
    if (kv->arr_type == GGUF_TYPE_STRING) {
      // Every string takes at least its 8-byte length.
      if (n > r.remaining() / 8)
        return fail(fname, "array key \"%s\" claims %llu strings, more than the file holds", kv->key.c_str(),
                    (unsigned long long)n);
      kv->n = (size_t)n;
      kv->strs.resize((size_t)n);
      for (uint64_t i = 0; i < n; ++i) {
        if (!r.string(&kv->strs[(size_t)i]))
          return fail(fname, "truncated string %llu of array key \"%s\"", (unsigned long long)i,
                      kv->key.c_str());
      }
      return true;
    }
    const size_t es = gguf_type_size(kv->arr_type);
    if (n > r.remaining() / es)
      return fail(fname, "array key \"%s\" claims %llu elements, more than the file holds", kv->key.c_str(),
                  (unsigned long long)n);
    kv->n = (size_t)n;
    kv->data.resize((size_t)n * es);
    if (!r.bytes(kv->data.data(), kv->data.size()))
      return fail(fname, "truncated array key \"%s\"", kv->key.c_str());
    return true;
  }
  const size_t es = gguf_type_size(kv->type);
  kv->n = 1;
  kv->data.resize(es);
  if (!r.bytes(kv->data.data(), es)) return fail(fname, "truncated value of key \"%s\"", kv->key.c_str());
  return true;
}

gguf_context* read_file(const char* fname, FILE* f, size_t file_size) {
  Reader r(f, file_size);
  char magic[4];
  if (!r.bytes(magic, 4)) {
    fail(fname, "the file is too short to be GGUF");
    return nullptr;
  }
  if (std::memcmp(magic, GGUF_MAGIC, 4) != 0) {
    fail(fname, "bad magic (not a GGUF file)");
    return nullptr;
  }
  auto ctx = std::make_unique<gguf_context>();
  uint32_t version;
  if (!r.value(&version)) {
    fail(fname, "truncated header");
    return nullptr;
  }
  if (version == 1) {
    fail(fname, "GGUF version 1 is not supported");
    return nullptr;
  }
  if (version != 2 && version != 3) {
    fail(fname, "unsupported GGUF version %u", version);
    return nullptr;
  }
  ctx->version = version;
  int64_t n_tensors, n_kv;
  if (!r.value(&n_tensors) || !r.value(&n_kv)) {
    fail(fname, "truncated header");
    return nullptr;
  }
  // A key takes at least 8 + 4 + 1 bytes, a tensor entry 8 + 4 + 8 + 4 + 8.
  if (n_kv < 0 || (uint64_t)n_kv > r.remaining() / 13) {
    fail(fname, "implausible key count %lld", (long long)n_kv);
    return nullptr;
  }
  if (n_tensors < 0 || (uint64_t)n_tensors > r.remaining() / 32) {
    fail(fname, "implausible tensor count %lld", (long long)n_tensors);
    return nullptr;
  }
  ctx->kvs.resize((size_t)n_kv);
  for (int64_t i = 0; i < n_kv; ++i) {
    if (!read_kv(r, fname, &ctx->kvs[(size_t)i])) return nullptr;
    for (int64_t j = 0; j < i; ++j) {
      if (ctx->kvs[(size_t)j].key == ctx->kvs[(size_t)i].key) {
        fail(fname, "duplicate key \"%s\"", ctx->kvs[(size_t)i].key.c_str());
        return nullptr;
      }
    }
  }
  for (const KV& kv : ctx->kvs) {
    if (kv.key == GGUF_KEY_GENERAL_ALIGNMENT) {
      if (kv.type != GGUF_TYPE_UINT32) {
        fail(fname, "\"general.alignment\" must be a uint32");
        return nullptr;
      }
      uint32_t a;
      std::memcpy(&a, kv.data.data(), 4);
      if (a == 0 || (a & (a - 1)) != 0 || a > (1u << 20)) {
        fail(fname, "invalid alignment %u", a);
        return nullptr;
      }
      ctx->alignment = a;
    }
  }
  ctx->tensors.resize((size_t)n_tensors);
  for (int64_t i = 0; i < n_tensors; ++i) {
    TensorInfo& ti = ctx->tensors[(size_t)i];
    if (!r.string(&ti.name)) {
      fail(fname, "truncated name of tensor %lld", (long long)i);
      return nullptr;
    }
    if (ti.name.size() >= GGML_MAX_NAME) {
      fail(fname, "tensor name \"%.40s...\" is longer than %d bytes", ti.name.c_str(), GGML_MAX_NAME - 1);
      return nullptr;
    }
    uint32_t n_dims;
    if (!r.value(&n_dims)) {
      fail(fname, "truncated entry of tensor \"%s\"", ti.name.c_str());
      return nullptr;
    }
    if (n_dims < 1 || n_dims > GGML_MAX_DIMS) {
      fail(fname, "tensor \"%s\" has %u dimensions", ti.name.c_str(), n_dims);
      return nullptr;
    }
    ti.n_dims = (int)n_dims;
    for (uint32_t d = 0; d < n_dims; ++d) {
      if (!r.value(&ti.ne[d])) {
        fail(fname, "truncated extents of tensor \"%s\"", ti.name.c_str());
        return nullptr;
      }
      if (ti.ne[d] < 0) {
        fail(fname, "tensor \"%s\" has negative extent %lld", ti.name.c_str(), (long long)ti.ne[d]);
        return nullptr;
      }
    }
    int32_t type;
    uint64_t offset;
    if (!r.value(&type) || !r.value(&offset)) {
      fail(fname, "truncated entry of tensor \"%s\"", ti.name.c_str());
      return nullptr;
    }
    if (type < 0 || type >= GGML_TYPE_COUNT || !type_supported((enum ggml_type)type)) {
      // A number outside the enumeration is no ggml_type at all; only a known one is named.
      const bool known = type >= 0 && type < GGML_TYPE_COUNT;
      fail(fname, "tensor \"%s\" has unsupported type %d (%s)", ti.name.c_str(), type,
           known ? ggml_type_name((enum ggml_type)type) : "NONE");
      return nullptr;
    }
    ti.type = (enum ggml_type)type;
    ti.size = checked_nbytes(ti.type, ti.ne);
    if (ti.size == SIZE_MAX) {
      fail(fname, "tensor \"%s\" has invalid extents [%lld, %lld, %lld, %lld] for type %s", ti.name.c_str(),
           (long long)ti.ne[0], (long long)ti.ne[1], (long long)ti.ne[2], (long long)ti.ne[3],
           ggml_type_name(ti.type));
      return nullptr;
    }
    if (offset % ctx->alignment != 0) {
      fail(fname, "tensor \"%s\" has offset %llu, not a multiple of the alignment %zu", ti.name.c_str(),
           (unsigned long long)offset, ctx->alignment);
      return nullptr;
    }
    ti.offset = (size_t)offset;
    for (int64_t j = 0; j < i; ++j) {
      if (ctx->tensors[(size_t)j].name == ti.name) {
        fail(fname, "duplicate tensor name \"%s\"", ti.name.c_str());
        return nullptr;
      }
    }
  }
  ctx->data_offset = align_up(r.pos(), ctx->alignment);
  const size_t data_bytes = file_size >= ctx->data_offset ? file_size - ctx->data_offset : 0;
  if (n_tensors > 0 && file_size < ctx->data_offset) {
    fail(fname, "the file ends before its data section");
    return nullptr;
  }
  // Every tensor's bytes must lie inside the file, and no two may overlap.
  std::vector<const TensorInfo*> order;
  order.reserve(ctx->tensors.size());
  for (const TensorInfo& ti : ctx->tensors) {
    if (ti.offset > data_bytes || ti.size > data_bytes - ti.offset) {
      fail(fname, "tensor \"%s\" (offset %zu, %zu bytes) lies past the end of the file (%zu data bytes)",
           ti.name.c_str(), ti.offset, ti.size, data_bytes);
      return nullptr;
    }
    order.push_back(&ti);
  }
  std::sort(order.begin(), order.end(),
            [](const TensorInfo* a, const TensorInfo* b) { return a->offset < b->offset; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1]->offset + order[i - 1]->size > order[i]->offset && order[i - 1]->size > 0) {
      fail(fname, "tensors \"%s\" and \"%s\" overlap", order[i - 1]->name.c_str(), order[i]->name.c_str());
      return nullptr;
    }
  }
  return ctx.release();
}

const KV* get_kv(const gguf_context* ctx, int64_t id, const char* what) {
  if (!ctx || id < 0 || id >= (int64_t)ctx->kvs.size()) {
    set_error("%s: key index %lld out of range", what, (long long)id);
    return nullptr;
  }
  return &ctx->kvs[(size_t)id];
}

const KV* get_typed(const gguf_context* ctx, int64_t id, enum gguf_type type, const char* what) {
  const KV* kv = get_kv(ctx, id, what);
  if (!kv) return nullptr;
  if (kv->type != type) {
    set_error("%s: key \"%s\" has type %s, not %s", what, kv->key.c_str(), gguf_type_name(kv->type),
              gguf_type_name(type));
    return nullptr;
  }
  return kv;
}

template <typename T>
T get_scalar(const gguf_context* ctx, int64_t id, enum gguf_type type, const char* what) {
  const KV* kv = get_typed(ctx, id, type, what);
  if (!kv) return T{};
  T v;
  std::memcpy(&v, kv->data.data(), sizeof(T));
  return v;
}

KV* find_or_add(gguf_context* ctx, const char* key) {
  for (KV& kv : ctx->kvs) {
    if (kv.key == key) {
      kv = KV{};
      kv.key = key;
      return &kv;
    }
  }
  ctx->kvs.emplace_back();
  ctx->kvs.back().key = key;
  return &ctx->kvs.back();
}

template <typename T>
void set_scalar(gguf_context* ctx, const char* key, enum gguf_type type, T v) {
  if (!ctx || !key) return;
  KV* kv = find_or_add(ctx, key);
  kv->type = type;
  kv->n = 1;
  kv->data.resize(sizeof(T));
  std::memcpy(kv->data.data(), &v, sizeof(T));
  if (std::strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0 && type == GGUF_TYPE_UINT32) {
    uint32_t a;
    std::memcpy(&a, &v, 4);
    if (a != 0 && (a & (a - 1)) == 0) ctx->alignment = a;
  }
}

void recompute_offsets(gguf_context* ctx) {
  size_t off = 0;
  for (TensorInfo& ti : ctx->tensors) {
    ti.offset = off;
    off = align_up(off + ti.size, ctx->alignment);
  }
}

class Writer {
 public:
  std::vector<uint8_t> buf;
  void bytes(const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    buf.insert(buf.end(), b, b + n);
  }
  template <typename T>
  void value(T v) {
    bytes(&v, sizeof(T));
  }
  void string(const std::string& s) {
    value<uint64_t>(s.size());
    bytes(s.data(), s.size());
  }
};

void write_meta(const gguf_context* ctx, Writer& w) {
  w.bytes(GGUF_MAGIC, 4);
  w.value<uint32_t>(GGUF_VERSION);
  w.value<int64_t>((int64_t)ctx->tensors.size());
  w.value<int64_t>((int64_t)ctx->kvs.size());
  for (const KV& kv : ctx->kvs) {
    w.string(kv.key);
    w.value<int32_t>(kv.type);
    if (kv.type == GGUF_TYPE_STRING) {
      w.string(kv.strs[0]);
    } else if (kv.type == GGUF_TYPE_ARRAY) {
      w.value<int32_t>(kv.arr_type);
      w.value<uint64_t>(kv.n);
      if (kv.arr_type == GGUF_TYPE_STRING) {
        for (const std::string& s : kv.strs) w.string(s);
      } else {
        w.bytes(kv.data.data(), kv.data.size());
      }
    } else {
      w.bytes(kv.data.data(), kv.data.size());
    }
  }
  for (const TensorInfo& ti : ctx->tensors) {
    w.string(ti.name);
    w.value<uint32_t>((uint32_t)ti.n_dims);
    for (int d = 0; d < ti.n_dims; ++d) w.value<int64_t>(ti.ne[d]);
    w.value<int32_t>(ti.type);
    w.value<uint64_t>(ti.offset);
  }
  const size_t pad = align_up(w.buf.size(), ctx->alignment) - w.buf.size();
  w.buf.insert(w.buf.end(), pad, 0);
}

const TensorInfo* get_tensor(const gguf_context* ctx, int64_t id, const char* what) {
  if (!ctx || id < 0 || id >= (int64_t)ctx->tensors.size()) {
    set_error("%s: tensor index %lld out of range", what, (long long)id);
    return nullptr;
  }
  return &ctx->tensors[(size_t)id];
}

}  // namespace

extern "C" {

struct gguf_context* gguf_init_empty(void) {
  return new (std::nothrow) gguf_context();
}

struct gguf_context* gguf_init_from_file(const char* fname, struct gguf_init_params params) {
  if (!fname) {
    set_error("gguf_init_from_file: no file name");
    return nullptr;
  }
  std::unique_ptr<FILE, FileCloser> f(std::fopen(fname, "rb"));
  if (!f) {
    set_error("gguf: %s: cannot open the file (%s)", fname, std::strerror(errno));
    return nullptr;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) {
    set_error("gguf: %s: cannot seek in the file", fname);
    return nullptr;
  }
  const long end = std::ftell(f.get());
  if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) {
    set_error("gguf: %s: cannot determine the file size", fname);
    return nullptr;
  }
  gguf_context* ctx;
  try {
    ctx = read_file(fname, f.get(), (size_t)end);
  } catch (const std::bad_alloc&) {
    set_error("gguf: %s: out of memory while reading the metadata", fname);
    return nullptr;
  }
  if (!ctx) return nullptr;
  if (params.ctx) {
    *params.ctx = nullptr;
    size_t mem = (ctx->tensors.size() + 1) * ggml_tensor_overhead();
    if (!params.no_alloc) {
      for (const TensorInfo& ti : ctx->tensors) mem += align_up(ti.size, GGML_MEM_ALIGN) + GGML_MEM_ALIGN;
    }
    ggml_init_params ip{mem, nullptr, params.no_alloc};
    ggml_context* gctx = ggml_init(ip);
    if (!gctx) {
      gguf_free(ctx);
      return nullptr;
    }
    for (const TensorInfo& ti : ctx->tensors) {
      ggml_tensor* t = ggml_new_tensor(gctx, ti.type, GGML_MAX_DIMS, ti.ne);
      if (!t) {
        ggml_free(gctx);
        gguf_free(ctx);
        return nullptr;
      }
      ggml_set_name(t, ti.name.c_str());
      if (!params.no_alloc && ti.size > 0) {
        if (std::fseek(f.get(), (long)(ctx->data_offset + ti.offset), SEEK_SET) != 0 ||
            std::fread(t->data, 1, ti.size, f.get()) != ti.size) {
          set_error("gguf: %s: cannot read the data of tensor \"%s\"", fname, ti.name.c_str());
          ggml_free(gctx);
          gguf_free(ctx);
          return nullptr;
        }
      }
    }
    *params.ctx = gctx;
  }
  return ctx;
}

void gguf_free(struct gguf_context* ctx) {
  delete ctx;
}

const char* gguf_type_name(enum gguf_type type) {
  static const char* const names[GGUF_TYPE_COUNT] = {"u8",   "i8",  "u16", "i16", "u32", "i32", "f32",
                                                     "bool", "str", "arr", "u64", "i64", "f64"};
  if ((int)type < 0 || type >= GGUF_TYPE_COUNT) return "unknown";
  return names[type];
}

uint32_t gguf_get_version(const struct gguf_context* ctx) {
  return ctx ? ctx->version : 0;
}
size_t gguf_get_alignment(const struct gguf_context* ctx) {
  return ctx ? ctx->alignment : 0;
}
size_t gguf_get_data_offset(const struct gguf_context* ctx) {
  return ctx ? ctx->data_offset : 0;
}

int64_t gguf_get_n_kv(const struct gguf_context* ctx) {
  return ctx ? (int64_t)ctx->kvs.size() : 0;
}

int64_t gguf_find_key(const struct gguf_context* ctx, const char* key) {
  if (!ctx || !key) return -1;
  for (size_t i = 0; i < ctx->kvs.size(); ++i) {
    if (ctx->kvs[i].key == key) return (int64_t)i;
  }
  return -1;
}

const char* gguf_get_key(const struct gguf_context* ctx, int64_t key_id) {
  const KV* kv = get_kv(ctx, key_id, "gguf_get_key");
  return kv ? kv->key.c_str() : nullptr;
}

enum gguf_type gguf_get_kv_type(const struct gguf_context* ctx, int64_t key_id) {
  const KV* kv = get_kv(ctx, key_id, "gguf_get_kv_type");
  return kv ? kv->type : GGUF_TYPE_COUNT;
}

enum gguf_type gguf_get_arr_type(const struct gguf_context* ctx, int64_t key_id) {
  const KV* kv = get_typed(ctx, key_id, GGUF_TYPE_ARRAY, "gguf_get_arr_type");
  return kv ? kv->arr_type : GGUF_TYPE_COUNT;
}

uint8_t gguf_get_val_u8(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<uint8_t>(ctx, id, GGUF_TYPE_UINT8, "gguf_get_val_u8");
}
int8_t gguf_get_val_i8(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<int8_t>(ctx, id, GGUF_TYPE_INT8, "gguf_get_val_i8");
}
uint16_t gguf_get_val_u16(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<uint16_t>(ctx, id, GGUF_TYPE_UINT16, "gguf_get_val_u16");
}
int16_t gguf_get_val_i16(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<int16_t>(ctx, id, GGUF_TYPE_INT16, "gguf_get_val_i16");
}
uint32_t gguf_get_val_u32(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<uint32_t>(ctx, id, GGUF_TYPE_UINT32, "gguf_get_val_u32");
}
int32_t gguf_get_val_i32(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<int32_t>(ctx, id, GGUF_TYPE_INT32, "gguf_get_val_i32");
}
float gguf_get_val_f32(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<float>(ctx, id, GGUF_TYPE_FLOAT32, "gguf_get_val_f32");
}
uint64_t gguf_get_val_u64(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<uint64_t>(ctx, id, GGUF_TYPE_UINT64, "gguf_get_val_u64");
}
int64_t gguf_get_val_i64(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<int64_t>(ctx, id, GGUF_TYPE_INT64, "gguf_get_val_i64");
}
double gguf_get_val_f64(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<double>(ctx, id, GGUF_TYPE_FLOAT64, "gguf_get_val_f64");
}
bool gguf_get_val_bool(const struct gguf_context* ctx, int64_t id) {
  return get_scalar<uint8_t>(ctx, id, GGUF_TYPE_BOOL, "gguf_get_val_bool") != 0;
}

const char* gguf_get_val_str(const struct gguf_context* ctx, int64_t id) {
  const KV* kv = get_typed(ctx, id, GGUF_TYPE_STRING, "gguf_get_val_str");
  return kv ? kv->strs[0].c_str() : nullptr;
}

const void* gguf_get_val_data(const struct gguf_context* ctx, int64_t id) {
  const KV* kv = get_kv(ctx, id, "gguf_get_val_data");
  if (!kv) return nullptr;
  if (kv->type == GGUF_TYPE_STRING || kv->type == GGUF_TYPE_ARRAY) {
    set_error("gguf_get_val_data: key \"%s\" is not a plain value", kv->key.c_str());
    return nullptr;
  }
  return kv->data.data();
}

size_t gguf_get_arr_n(const struct gguf_context* ctx, int64_t id) {
  const KV* kv = get_typed(ctx, id, GGUF_TYPE_ARRAY, "gguf_get_arr_n");
  return kv ? kv->n : 0;
}

const void* gguf_get_arr_data(const struct gguf_context* ctx, int64_t id) {
  const KV* kv = get_typed(ctx, id, GGUF_TYPE_ARRAY, "gguf_get_arr_data");
  if (!kv) return nullptr;
  if (kv->arr_type == GGUF_TYPE_STRING) {
    set_error("gguf_get_arr_data: key \"%s\" is an array of strings (use gguf_get_arr_str)", kv->key.c_str());
    return nullptr;
  }
  return kv->data.data();
}

const char* gguf_get_arr_str(const struct gguf_context* ctx, int64_t id, size_t i) {
  const KV* kv = get_typed(ctx, id, GGUF_TYPE_ARRAY, "gguf_get_arr_str");
  if (!kv) return nullptr;
  if (kv->arr_type != GGUF_TYPE_STRING) {
    set_error("gguf_get_arr_str: key \"%s\" is not an array of strings", kv->key.c_str());
    return nullptr;
  }
  if (i >= kv->n) {
    set_error("gguf_get_arr_str: element %zu of key \"%s\" out of range (%zu elements)", i, kv->key.c_str(),
              kv->n);
    return nullptr;
  }
  return kv->strs[i].c_str();
}

int64_t gguf_get_n_tensors(const struct gguf_context* ctx) {
  return ctx ? (int64_t)ctx->tensors.size() : 0;
}

int64_t gguf_find_tensor(const struct gguf_context* ctx, const char* name) {
  if (!ctx || !name) return -1;
  for (size_t i = 0; i < ctx->tensors.size(); ++i) {
    if (ctx->tensors[i].name == name) return (int64_t)i;
  }
  return -1;
}

size_t gguf_get_tensor_offset(const struct gguf_context* ctx, int64_t id) {
  const TensorInfo* ti = get_tensor(ctx, id, "gguf_get_tensor_offset");
  return ti ? ti->offset : 0;
}

const char* gguf_get_tensor_name(const struct gguf_context* ctx, int64_t id) {
  const TensorInfo* ti = get_tensor(ctx, id, "gguf_get_tensor_name");
  return ti ? ti->name.c_str() : nullptr;
}

enum ggml_type gguf_get_tensor_type(const struct gguf_context* ctx, int64_t id) {
  const TensorInfo* ti = get_tensor(ctx, id, "gguf_get_tensor_type");
  return ti ? ti->type : GGML_TYPE_COUNT;
}

size_t gguf_get_tensor_size(const struct gguf_context* ctx, int64_t id) {
  const TensorInfo* ti = get_tensor(ctx, id, "gguf_get_tensor_size");
  return ti ? ti->size : 0;
}

int gguf_get_tensor_n_dims(const struct gguf_context* ctx, int64_t id) {
  const TensorInfo* ti = get_tensor(ctx, id, "gguf_get_tensor_n_dims");
  return ti ? ti->n_dims : 0;
}

int64_t gguf_get_tensor_ne(const struct gguf_context* ctx, int64_t id, int dim) {
  const TensorInfo* ti = get_tensor(ctx, id, "gguf_get_tensor_ne");
  if (!ti || dim < 0 || dim >= GGML_MAX_DIMS) return 0;
  return ti->ne[dim];
}

int64_t gguf_remove_key(struct gguf_context* ctx, const char* key) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id >= 0) {
    ctx->kvs.erase(ctx->kvs.begin() + id);
    if (std::strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0) ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
  }
  return id;
}

void gguf_set_val_u8(struct gguf_context* ctx, const char* key, uint8_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT8, val);
}
void gguf_set_val_i8(struct gguf_context* ctx, const char* key, int8_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT8, val);
}
void gguf_set_val_u16(struct gguf_context* ctx, const char* key, uint16_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT16, val);
}
void gguf_set_val_i16(struct gguf_context* ctx, const char* key, int16_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT16, val);
}
void gguf_set_val_u32(struct gguf_context* ctx, const char* key, uint32_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT32, val);
  if (ctx && key && std::strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0) recompute_offsets(ctx);
}
void gguf_set_val_i32(struct gguf_context* ctx, const char* key, int32_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT32, val);
}
void gguf_set_val_f32(struct gguf_context* ctx, const char* key, float val) {
  set_scalar(ctx, key, GGUF_TYPE_FLOAT32, val);
}
void gguf_set_val_u64(struct gguf_context* ctx, const char* key, uint64_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT64, val);
}
void gguf_set_val_i64(struct gguf_context* ctx, const char* key, int64_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT64, val);
}
void gguf_set_val_f64(struct gguf_context* ctx, const char* key, double val) {
  set_scalar(ctx, key, GGUF_TYPE_FLOAT64, val);
}
void gguf_set_val_bool(struct gguf_context* ctx, const char* key, bool val) {
  set_scalar<uint8_t>(ctx, key, GGUF_TYPE_BOOL, val ? 1 : 0);
}

void gguf_set_val_str(struct gguf_context* ctx, const char* key, const char* val) {
  if (!ctx || !key || !val) return;
  KV* kv = find_or_add(ctx, key);
  kv->type = GGUF_TYPE_STRING;
  kv->n = 1;
  kv->strs.assign(1, std::string(val));
}

void gguf_set_arr_data(struct gguf_context* ctx, const char* key, enum gguf_type type, const void* data,
                       size_t n) {
  if (!ctx || !key || (n && !data)) return;
  const size_t es = gguf_type_size(type);
  if (es == 0) {
    set_error("gguf_set_arr_data: type %s is not a plain element type", gguf_type_name(type));
    return;
  }
  KV* kv = find_or_add(ctx, key);
  kv->type = GGUF_TYPE_ARRAY;
  kv->arr_type = type;
  kv->n = n;
  kv->data.assign((const uint8_t*)data, (const uint8_t*)data + n * es);
}

void gguf_set_arr_str(struct gguf_context* ctx, const char* key, const char** data, size_t n) {
  if (!ctx || !key || (n && !data)) return;
  KV* kv = find_or_add(ctx, key);
  kv->type = GGUF_TYPE_ARRAY;
  kv->arr_type = GGUF_TYPE_STRING;
  kv->n = n;
  kv->strs.clear();
  for (size_t i = 0; i < n; ++i) kv->strs.emplace_back(data[i] ? data[i] : "");
}

void gguf_set_kv(struct gguf_context* ctx, const struct gguf_context* src) {
  if (!ctx || !src || ctx == src) return;
  for (const KV& kv : src->kvs) {
    KV* dst = find_or_add(ctx, kv.key.c_str());
    *dst = kv;
    if (kv.key == GGUF_KEY_GENERAL_ALIGNMENT && kv.type == GGUF_TYPE_UINT32) {
      uint32_t a;
      std::memcpy(&a, kv.data.data(), 4);
      if (a != 0 && (a & (a - 1)) == 0) ctx->alignment = a;
    }
  }
  recompute_offsets(ctx);
}

void gguf_add_tensor(struct gguf_context* ctx, const struct ggml_tensor* tensor) {
  if (!ctx || !tensor) return;
  if (gguf_find_tensor(ctx, tensor->name) >= 0) {
    set_error("gguf_add_tensor: a tensor named \"%s\" was already added", tensor->name);
    return;
  }
  TensorInfo ti;
  ti.name = tensor->name;
  ti.n_dims = ggml_n_dims(tensor);
  for (int d = 0; d < 4; ++d) ti.ne[d] = tensor->ne[d];
  ti.type = tensor->type;
  ti.size = checked_nbytes(ti.type, ti.ne);
  if (ti.size == SIZE_MAX) {
    set_error("gguf_add_tensor: tensor \"%s\" has an invalid size", tensor->name);
    return;
  }
  ti.data = ggml_is_contiguous(tensor) ? tensor->data : nullptr;
  ctx->tensors.push_back(ti);
  recompute_offsets(ctx);
}

void gguf_set_tensor_type(struct gguf_context* ctx, const char* name, enum ggml_type type) {
  const int64_t id = gguf_find_tensor(ctx, name);
  if (id < 0) {
    set_error("gguf_set_tensor_type: no tensor named \"%s\"", name ? name : "(null)");
    return;
  }
  TensorInfo& ti = ctx->tensors[(size_t)id];
  const size_t size = checked_nbytes(type, ti.ne);
  if (size == SIZE_MAX) {
    set_error("gguf_set_tensor_type: tensor \"%s\" cannot have type %s", name, ggml_type_name(type));
    return;
  }
  ti.type = type;
  ti.size = size;
  recompute_offsets(ctx);
}

void gguf_set_tensor_data(struct gguf_context* ctx, const char* name, const void* data) {
  const int64_t id = gguf_find_tensor(ctx, name);
  if (id < 0) {
    set_error("gguf_set_tensor_data: no tensor named \"%s\"", name ? name : "(null)");
    return;
  }
  ctx->tensors[(size_t)id].data = data;
}

size_t gguf_get_meta_size(const struct gguf_context* ctx) {
  if (!ctx) return 0;
  Writer w;
  write_meta(ctx, w);
  return w.buf.size();
}

void gguf_get_meta_data(const struct gguf_context* ctx, void* data) {
  if (!ctx || !data) return;
  Writer w;
  write_meta(ctx, w);
  std::memcpy(data, w.buf.data(), w.buf.size());
}

bool gguf_write_to_file(const struct gguf_context* ctx, const char* fname, bool only_meta) {
  if (!ctx || !fname) {
    set_error("gguf_write_to_file: no context or file name");
    return false;
  }
  Writer w;
  write_meta(ctx, w);
  std::unique_ptr<FILE, FileCloser> f(std::fopen(fname, "wb"));
  if (!f) {
    set_error("gguf_write_to_file: cannot create %s (%s)", fname, std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(w.buf.data(), 1, w.buf.size(), f.get()) == w.buf.size();
  if (!only_meta) {
    std::vector<uint8_t> zeros;
    for (const TensorInfo& ti : ctx->tensors) {
      if (!ok) break;
      if (ti.data) {
        ok = std::fwrite(ti.data, 1, ti.size, f.get()) == ti.size;
      } else {
        zeros.assign(ti.size, 0);
        ok = std::fwrite(zeros.data(), 1, zeros.size(), f.get()) == zeros.size();
      }
      const size_t pad = align_up(ti.size, ctx->alignment) - ti.size;
      if (ok && pad) {
        zeros.assign(pad, 0);
        ok = std::fwrite(zeros.data(), 1, pad, f.get()) == pad;
      }
    }
  }
  FILE* raw = f.release();
  if (std::fclose(raw) != 0) ok = false;
  if (!ok) {
    set_error("gguf_write_to_file: writing %s failed", fname);
    std::remove(fname);
    return false;
  }
  return true;
}

}  // extern "C"
