/* GGUF files: reading their metadata and tensor table (and optionally the tensor data) and writing
 * new files.
 *
 * Layout (little-endian): magic "GGUF", uint32 version (2 or 3 read, 3 written), int64 tensor count,
 * int64 key count; the keys (string key, int32 value type, value; arrays as element type, uint64 count,
 * elements); the tensor table (name, uint32 n_dims, int64 extents, int32 type, uint64 offset); padding
 * to the alignment ("general.alignment", default 32); the data section.
 *
 * Reading never trusts the file: a wrong magic or version, a truncation, counts or string lengths that
 * the file cannot hold, an unknown type, a tensor whose byte size overflows or whose data lies past
 * the end of the file, misaligned or overlapping offsets, or duplicate names refuse the file
 * (gguf_init_from_file answers NULL and the message is in ggml_get_last_error() and the log).
 * Getters given a wrong index or the wrong value type record a message and return 0, NULL or false
 * instead of aborting.
 */
#ifndef PRAVIK_TENSOR_GGUF_H
#define PRAVIK_TENSOR_GGUF_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGUF_MAGIC "GGUF"
#define GGUF_VERSION 3
#define GGUF_KEY_GENERAL_ALIGNMENT "general.alignment"
#define GGUF_DEFAULT_ALIGNMENT 32

enum gguf_type {
  GGUF_TYPE_UINT8 = 0,
  GGUF_TYPE_INT8 = 1,
  GGUF_TYPE_UINT16 = 2,
  GGUF_TYPE_INT16 = 3,
  GGUF_TYPE_UINT32 = 4,
  GGUF_TYPE_INT32 = 5,
  GGUF_TYPE_FLOAT32 = 6,
  GGUF_TYPE_BOOL = 7,
  GGUF_TYPE_STRING = 8,
  GGUF_TYPE_ARRAY = 9,
  GGUF_TYPE_UINT64 = 10,
  GGUF_TYPE_INT64 = 11,
  GGUF_TYPE_FLOAT64 = 12,
  GGUF_TYPE_COUNT,
};

struct gguf_context;

struct gguf_init_params {
  bool no_alloc;
  /* When not NULL, receives a new context holding one tensor per entry of the tensor table
   * (with its data read from the file unless no_alloc, in which case the tensors have no data). */
  struct ggml_context** ctx;
};

GGML_API struct gguf_context* gguf_init_empty(void);
GGML_API struct gguf_context* gguf_init_from_file(const char* fname, struct gguf_init_params params);

GGML_API void gguf_free(struct gguf_context* ctx); /* NULL is ignored */

GGML_API const char* gguf_type_name(enum gguf_type type);

GGML_API uint32_t gguf_get_version(const struct gguf_context* ctx);
GGML_API size_t gguf_get_alignment(const struct gguf_context* ctx);
GGML_API size_t gguf_get_data_offset(const struct gguf_context* ctx); /* file offset of the data section */

GGML_API int64_t gguf_get_n_kv(const struct gguf_context* ctx);
GGML_API int64_t gguf_find_key(const struct gguf_context* ctx, const char* key); /* -1 if absent */
GGML_API const char* gguf_get_key(const struct gguf_context* ctx, int64_t key_id);

GGML_API enum gguf_type gguf_get_kv_type(const struct gguf_context* ctx, int64_t key_id);
GGML_API enum gguf_type gguf_get_arr_type(const struct gguf_context* ctx, int64_t key_id);

/* Typed getters: the key's type must match exactly; otherwise 0 / NULL and a message. */
GGML_API uint8_t gguf_get_val_u8(const struct gguf_context* ctx, int64_t key_id);
GGML_API int8_t gguf_get_val_i8(const struct gguf_context* ctx, int64_t key_id);
GGML_API uint16_t gguf_get_val_u16(const struct gguf_context* ctx, int64_t key_id);
GGML_API int16_t gguf_get_val_i16(const struct gguf_context* ctx, int64_t key_id);
GGML_API uint32_t gguf_get_val_u32(const struct gguf_context* ctx, int64_t key_id);
GGML_API int32_t gguf_get_val_i32(const struct gguf_context* ctx, int64_t key_id);
GGML_API float gguf_get_val_f32(const struct gguf_context* ctx, int64_t key_id);
GGML_API uint64_t gguf_get_val_u64(const struct gguf_context* ctx, int64_t key_id);
GGML_API int64_t gguf_get_val_i64(const struct gguf_context* ctx, int64_t key_id);
GGML_API double gguf_get_val_f64(const struct gguf_context* ctx, int64_t key_id);
GGML_API bool gguf_get_val_bool(const struct gguf_context* ctx, int64_t key_id);
GGML_API const char* gguf_get_val_str(const struct gguf_context* ctx, int64_t key_id);
/* The value's bytes for a non-array, non-string key. */
GGML_API const void* gguf_get_val_data(const struct gguf_context* ctx, int64_t key_id);

/* Arrays: element count; raw elements (not for string arrays); one string element. */
GGML_API size_t gguf_get_arr_n(const struct gguf_context* ctx, int64_t key_id);
GGML_API const void* gguf_get_arr_data(const struct gguf_context* ctx, int64_t key_id);
GGML_API const char* gguf_get_arr_str(const struct gguf_context* ctx, int64_t key_id, size_t i);

GGML_API int64_t gguf_get_n_tensors(const struct gguf_context* ctx);
GGML_API int64_t gguf_find_tensor(const struct gguf_context* ctx, const char* name); /* -1 if absent */
GGML_API size_t gguf_get_tensor_offset(const struct gguf_context* ctx,
                                       int64_t tensor_id); /* in data section */
GGML_API const char* gguf_get_tensor_name(const struct gguf_context* ctx, int64_t tensor_id);
GGML_API enum ggml_type gguf_get_tensor_type(const struct gguf_context* ctx, int64_t tensor_id);
GGML_API size_t gguf_get_tensor_size(const struct gguf_context* ctx, int64_t tensor_id); /* bytes */
/* Extents of a table entry (an addition of this engine, handy for loaders): n_dims, ne[0..3]. */
GGML_API int gguf_get_tensor_n_dims(const struct gguf_context* ctx, int64_t tensor_id);
GGML_API int64_t gguf_get_tensor_ne(const struct gguf_context* ctx, int64_t tensor_id, int dim);

/* Removes a key; returns its former index or -1. */
GGML_API int64_t gguf_remove_key(struct gguf_context* ctx, const char* key);

/* Setters replace a key of the same name (keeping its position) or append a new one. */
GGML_API void gguf_set_val_u8(struct gguf_context* ctx, const char* key, uint8_t val);
GGML_API void gguf_set_val_i8(struct gguf_context* ctx, const char* key, int8_t val);
GGML_API void gguf_set_val_u16(struct gguf_context* ctx, const char* key, uint16_t val);
GGML_API void gguf_set_val_i16(struct gguf_context* ctx, const char* key, int16_t val);
GGML_API void gguf_set_val_u32(struct gguf_context* ctx, const char* key, uint32_t val);
GGML_API void gguf_set_val_i32(struct gguf_context* ctx, const char* key, int32_t val);
GGML_API void gguf_set_val_f32(struct gguf_context* ctx, const char* key, float val);
GGML_API void gguf_set_val_u64(struct gguf_context* ctx, const char* key, uint64_t val);
GGML_API void gguf_set_val_i64(struct gguf_context* ctx, const char* key, int64_t val);
GGML_API void gguf_set_val_f64(struct gguf_context* ctx, const char* key, double val);
GGML_API void gguf_set_val_bool(struct gguf_context* ctx, const char* key, bool val);
GGML_API void gguf_set_val_str(struct gguf_context* ctx, const char* key, const char* val);
/* n elements of a non-string, non-array type. */
GGML_API void gguf_set_arr_data(struct gguf_context* ctx, const char* key, enum gguf_type type,
                                const void* data, size_t n);
GGML_API void gguf_set_arr_str(struct gguf_context* ctx, const char* key, const char** data, size_t n);
/* Copies every key of src into ctx. */
GGML_API void gguf_set_kv(struct gguf_context* ctx, const struct gguf_context* src);

/* Appends a tensor entry; its data (when the tensor has host data) is copied at write time. */
GGML_API void gguf_add_tensor(struct gguf_context* ctx, const struct ggml_tensor* tensor);
/* Changes the type of an entry (offsets of later entries are recomputed). */
GGML_API void gguf_set_tensor_type(struct gguf_context* ctx, const char* name, enum ggml_type type);
/* Gives an entry its data (the memory must outlive the write). */
GGML_API void gguf_set_tensor_data(struct gguf_context* ctx, const char* name, const void* data);

/* Writes the file (only the metadata when only_meta); false with a message on failure. */
GGML_API bool gguf_write_to_file(const struct gguf_context* ctx, const char* fname, bool only_meta);
GGML_API size_t gguf_get_meta_size(const struct gguf_context* ctx);
GGML_API void gguf_get_meta_data(const struct gguf_context* ctx, void* data);

#ifdef __cplusplus
}
#endif

#endif /* PRAVIK_TENSOR_GGUF_H */
