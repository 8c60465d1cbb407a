// The load-time rewrites of the FastConformer encoder's weights that the families on it share: the
// batch norm folded into one scale and shift per channel, and the F16 pointwise kernels picked out
// for their F32 copies.
#include "blocks/fastconformer.h"

#include <cstdio>
#include <tuple>
#include <utility>

#include "blocks/rel_pos.h"

namespace transcribe::blocks {

bool read_host_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr || t->type != GGML_TYPE_F32 || t->buffer == nullptr) return false;
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return true;
}

namespace {

// The fold over n layers, layer i's weights and batch norm given by at(i).
template <class At>
bool fold_batch_norms(size_t n, At&& at, int64_t d_model, const std::vector<ggml_backend_t>& backends,
                      ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  if (n == 0) return true;
  if (backends.empty()) return false;
  ggml_init_params ip{2 * n * ggml_tensor_overhead() + 256, nullptr, true};
  ctx = ggml_init(ip);
  if (ctx == nullptr) return false;
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
  for (size_t i = 0; i < n; ++i) {
    ggml_tensor* scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
    ggml_tensor* shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
    if (scale == nullptr || shift == nullptr) return false;
    made.emplace_back(scale, shift);
  }
  // The folded pair lives with the CPU backend, the last of the list.
  buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.back());
  if (buffer == nullptr) return false;
  std::vector<float> w, b, mean, var, scale(static_cast<size_t>(d_model)),
      shift(static_cast<size_t>(d_model));
  for (size_t i = 0; i < n; ++i) {
    auto [layer, bn] = at(i);
    if (!read_host_f32(bn.weight, w) || !read_host_f32(bn.bias, b) || !read_host_f32(bn.running_mean, mean) ||
        !read_host_f32(bn.running_var, var))
      return false;
    fold_batch_norm_values(w.data(), b.data(), mean.data(), var.data(), scale.size(), 1e-5f, scale.data(),
                           shift.data());
    ggml_backend_tensor_set(made[i].first, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(made[i].second, shift.data(), 0, shift.size() * sizeof(float));
    layer.bn_scale = made[i].first;
    layer.bn_shift = made[i].second;
  }
  return true;
}

void add_f16_pointwise(ConformerLayerWeights& l, std::vector<std::pair<ggml_tensor**, ggml_tensor*>>& slots) {
  if (l.pw1_w != nullptr && l.pw1_w->type == GGML_TYPE_F16) slots.emplace_back(&l.pw1_w, l.pw1_w);
  if (l.pw2_w != nullptr && l.pw2_w->type == GGML_TYPE_F16) slots.emplace_back(&l.pw2_w, l.pw2_w);
}

}  // namespace

bool fold_fastconformer_batch_norm(std::vector<FastConformerLayer>& layers, int64_t d_model,
                                   const std::vector<ggml_backend_t>& backends, ggml_context*& ctx,
                                   ggml_backend_buffer_t& buffer) {
  const auto at = [&](size_t i) { return std::tie(layers[i].w, std::as_const(layers[i].bn)); };
  return fold_batch_norms(layers.size(), at, d_model, backends, ctx, buffer);
}

bool fold_fastconformer_batch_norm(std::vector<ConformerLayerWeights>& layers,
                                   const std::vector<BatchNormStats>& batch_norm, int64_t d_model,
                                   const std::vector<ggml_backend_t>& backends, ggml_context*& ctx,
                                   ggml_backend_buffer_t& buffer) {
  if (batch_norm.size() != layers.size()) return false;
  const auto at = [&](size_t i) { return std::tie(layers[i], batch_norm[i]); };
  return fold_batch_norms(layers.size(), at, d_model, backends, ctx, buffer);
}

std::vector<std::pair<ggml_tensor**, ggml_tensor*>> fastconformer_f16_pointwise(
    std::vector<FastConformerLayer>& layers) {
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> slots;
  for (FastConformerLayer& e : layers) add_f16_pointwise(e.w, slots);
  return slots;
}

std::vector<std::pair<ggml_tensor**, ggml_tensor*>> fastconformer_f16_pointwise(
    std::vector<ConformerLayerWeights>& layers) {
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> slots;
  for (ConformerLayerWeights& l : layers) add_f16_pointwise(l, slots);
  return slots;
}

FastConformerStack fastconformer_stack(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& pre,
                                       const std::vector<FastConformerLayer>& layers,
                                       const FastConformerStackOptions& o) {
  FastConformerStack st;
  ggml_tensor* x = conformer_pre_encode(ctx, mel, pre, o.pre, "enc.pre_encode", o.family, nullptr);
  if (x == nullptr) {
    st.failed = FastConformerStack::stem;
    return st;
  }
  st.pre_encode = x;
  if (o.keeper != nullptr) o.keeper(x);
  const int L = static_cast<int>(layers.size());
  if (L < 1 && !o.table_always) {
    st.out = x;
    return st;
  }
  st.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.layer.n_embd, 2 * x->ne[1] - 1), "pos_emb.in");
  if (st.pos_in == nullptr) {
    st.failed = FastConformerStack::table;
    return st;
  }
  if (o.keep_table && o.keeper != nullptr) o.keeper(st.pos_in);
  for (int i = 0; i < L; ++i) {
    x = conformer_layer(ctx, x, st.pos_in, layers[static_cast<size_t>(i)].w, o.layer, nullptr);
    if (x == nullptr) {
      st.failed = FastConformerStack::layer;
      return st;
    }
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    if (i == 0) st.block0 = kept(x, name, o.keeper);
    if (i == o.mid) st.block_mid = kept(x, name, o.keeper);
    if (i == L - 1 && (i > 0 || !o.last_apart)) st.block_last = kept(x, name, o.keeper);
  }
  st.out = x;
  return st;
}

}  // namespace transcribe::blocks
