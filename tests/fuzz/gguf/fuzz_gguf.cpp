// GGUF files from outside: the reader must refuse bad ones without reading out of bounds, and every
// getter must answer safely on what it accepted.
#include <cstdint>

#include "fuzz_input.h"
#include "ggml.h"
#include "gguf.h"

namespace {
void quiet(enum ggml_log_level, const char*, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ggml_log_set(quiet, nullptr);
  FuzzFile file(data, size);
  if (!file.ok()) return 0;
  for (bool with_data : {false, true}) {
    ggml_context* tensors = nullptr;
    gguf_init_params params{/*no_alloc=*/!with_data, &tensors};
    gguf_context* ctx = gguf_init_from_file(file.path().c_str(), params);
    if (!ctx) continue;
    const int64_t n_kv = gguf_get_n_kv(ctx);
    for (int64_t i = 0; i < n_kv; ++i) {
      (void)gguf_get_key(ctx, i);
      const gguf_type type = gguf_get_kv_type(ctx, i);
      if (type == GGUF_TYPE_STRING) (void)gguf_get_val_str(ctx, i);
      if (type == GGUF_TYPE_ARRAY) {
        const size_t n = gguf_get_arr_n(ctx, i);
        if (gguf_get_arr_type(ctx, i) == GGUF_TYPE_STRING) {
          for (size_t j = 0; j < n && j < 64; ++j) (void)gguf_get_arr_str(ctx, i, j);
        } else if (n > 0) {
          (void)gguf_get_arr_data(ctx, i);
        }
      }
    }
    const int64_t n_tensors = gguf_get_n_tensors(ctx);
    for (int64_t i = 0; i < n_tensors; ++i) {
      (void)gguf_get_tensor_name(ctx, i);
      (void)gguf_get_tensor_offset(ctx, i);
      (void)gguf_get_tensor_type(ctx, i);
      (void)gguf_get_tensor_size(ctx, i);
    }
    if (tensors) {
      for (ggml_tensor* t = ggml_get_first_tensor(tensors); t; t = ggml_get_next_tensor(tensors, t)) {
        if (with_data && t->data && ggml_nbytes(t) > 0) {
          volatile std::uint8_t last = static_cast<const std::uint8_t*>(t->data)[ggml_nbytes(t) - 1];
          (void)last;
        }
      }
      ggml_free(tensors);
    }
    gguf_free(ctx);
  }
  return 0;
}
