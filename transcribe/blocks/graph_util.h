// Small helpers of the graph builders, shared by the blocks and the families: the linear layer
// and layer norm every family calls, optional additions and products, and the environment switch
// rule.
#pragma once

#include <ggml.h>

#include <cstdlib>
#include <initializer_list>

namespace transcribe::blocks {

namespace detail {

inline bool all(std::initializer_list<const ggml_tensor*> ts) {
  for (const ggml_tensor* t : ts)
    if (t == nullptr) return false;
  return true;
}

inline ggml_tensor* add_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr && x != nullptr ? ggml_add(ctx, x, b) : x;
}

inline ggml_tensor* mul_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  return w != nullptr && x != nullptr ? ggml_mul(ctx, x, w) : x;
}

// On when set, non-empty and not starting with '0'.
inline bool env_flag(const char* name) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

}  // namespace detail

// A linear layer: W [n_in, n_out] times x [n_in, ...], plus the bias b when given. The product of
// F16 weights accumulates in F32 unless f32_for_f16 is false.
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b = nullptr,
                           bool f32_for_f16 = true) {
  ggml_tensor* r = ggml_mul_mat(ctx, w, x);
  if (r != nullptr && f32_for_f16 && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
  return detail::add_opt(ctx, r, b);
}

// Layer norm over the first dimension, then the optional scale w and shift b. Null in, null out.
inline ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                               float eps = 1e-5f) {
  if (x == nullptr) return nullptr;
  return detail::add_opt(ctx, detail::mul_opt(ctx, ggml_norm(ctx, x, eps), w), b);
}

}  // namespace transcribe::blocks
