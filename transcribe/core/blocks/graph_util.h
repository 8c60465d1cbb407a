// Private helpers of the graph builders: optional additions and products, matrix products that ask
// for F32 accumulation with F16 weights, and the environment switch rule.
#pragma once

#include <ggml.h>

#include <cstdlib>
#include <initializer_list>

namespace transcribe::core::detail {

inline bool all(std::initializer_list<const ggml_tensor*> ts) {
  for (const ggml_tensor* t : ts)
    if (t == nullptr) return false;
  return true;
}

// A linear layer: W [n_in, n_out] times x [n_in, ...].
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool f32_for_f16 = true) {
  ggml_tensor* r = ggml_mul_mat(ctx, w, x);
  if (r != nullptr && f32_for_f16 && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
  return r;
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

}  // namespace transcribe::core::detail
