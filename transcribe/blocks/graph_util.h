// Small helpers of the graph builders, shared by the blocks and the families: naming, inputs and
// kept stage tensors, the linear layer and layer norm every family calls, optional additions and
// products, and the environment switch rule. Like the engine's operations, each takes a null
// tensor and gives null back, so a failed step reaches the graph's end unchecked.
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

// Keeps a named stage tensor's data past the computation, for dumps: families pass the dump
// switch's keeper; null keeps nothing.
using Keeper = void (*)(ggml_tensor*);

// t named, so dumps and the engine's messages can say which stage it is.
inline ggml_tensor* named(ggml_tensor* t, const char* name) {
  if (t != nullptr && name != nullptr) ggml_set_name(t, name);
  return t;
}

// t named and marked as a graph input, so the allocator gives it room the host can write.
inline ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_input(named(t, name));
  return t;
}

// t named and handed to keeper.
inline ggml_tensor* kept(ggml_tensor* t, const char* name, Keeper keeper) {
  if (named(t, name) != nullptr && keeper != nullptr) keeper(t);
  return t;
}

// t added to graph, so a stage that feeds nothing later is still computed, and handed to keeper.
inline void keep(ggml_cgraph* graph, ggml_tensor* t, Keeper keeper) {
  if (t == nullptr) return;
  ggml_build_forward_expand(graph, t);
  if (keeper != nullptr) keeper(t);
}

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
