// The load-time rewrites of the FastConformer encoder's weights that the families on it share (the
// batch norm folded into one scale and shift per channel, the F16 pointwise kernels picked out for
// their F32 copies) and the encoder stack they all build.
#include "blocks/fastconformer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
    std::vector<FastConformerLayer>& layers, const char* backend_name) {
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> slots;
  if (use_direct_pw_conv(backend_name)) return slots;
  for (FastConformerLayer& e : layers) add_f16_pointwise(e.w, slots);
  return slots;
}

std::vector<std::pair<ggml_tensor**, ggml_tensor*>> fastconformer_f16_pointwise(
    std::vector<ConformerLayerWeights>& layers, const char* backend_name) {
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> slots;
  if (use_direct_pw_conv(backend_name)) return slots;
  for (ConformerLayerWeights& l : layers) add_f16_pointwise(l, slots);
  return slots;
}

namespace {

constexpr const char* kFirstStages[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};

struct FirstStages {
  FastConformerStack* st;
  Keeper keeper;
};

void keep_first_stage(void* user, const char* stage, ggml_tensor* t) {
  auto* f = static_cast<FirstStages*>(user);
  for (int k = 0; k < 5; ++k) {
    if (std::strcmp(stage, kFirstStages[k]) != 0) continue;
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
    f->st->first_stages[k] = kept(t, name, f->keeper);
    return;
  }
}

// The stack over n layers, layer i's weights given by at(i).
template <class At>
FastConformerStack stack(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& pre, int n, At&& at,
                         const FastConformerStackOptions& o) {
  const int L = o.n_layers >= 0 ? std::min(o.n_layers, n) : n;
  FastConformerStack st;
  ggml_tensor* x = o.frames;
  if (x == nullptr) {
    x = conformer_pre_encode(ctx, mel, pre, o.pre, o.stem_name, o.family, o.stem_masks);
    if (x == nullptr) {
      st.failed = FastConformerStack::stem;
      return st;
    }
    st.pre_encode = x;
    if (o.keeper != nullptr) o.keeper(x);
  }
  if (o.after_stem && (x = o.after_stem(x)) == nullptr) {
    st.failed = FastConformerStack::frames;
    return st;
  }
  if (L < 1 && !o.table_always) {
    st.out = x;
    return st;
  }
  const int64_t rows = o.table_rows ? o.table_rows(x->ne[1]) : 2 * x->ne[1] - 1;
  if (o.table_name != nullptr && rows > 0) {
    st.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.layer.n_embd, rows), o.table_name);
    if (st.pos_in == nullptr) {
      st.failed = FastConformerStack::table;
      return st;
    }
    if (o.keep_table && o.keeper != nullptr) o.keeper(st.pos_in);
  }
  ConformerOptions base = o.layer;
  if (o.layer_inputs && !o.layer_inputs(x->ne[1], base)) {
    st.failed = FastConformerStack::inputs;
    return st;
  }
  FirstStages first{&st, o.keeper};
  const StageCallback stages{&keep_first_stage, &first};
  for (int i = 0; i < L; ++i) {
    const StageCallback* cb = i == 0 && o.keep_first_stages ? &stages : nullptr;
    if (o.each_layer) {
      ConformerOptions opt = base;
      o.each_layer(i, opt);
      x = conformer_layer(ctx, x, st.pos_in, at(i), opt, cb);
    } else {
      x = conformer_layer(ctx, x, st.pos_in, at(i), base, cb);
    }
    if (x == nullptr) {
      st.failed = FastConformerStack::layer;
      return st;
    }
    if (o.keep_blocks) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      if (i == 0) st.block0 = kept(x, name, o.keeper);
      if (i == o.mid) st.block_mid = kept(x, name, o.keeper);
      if (i == L - 1 && (i > 0 || !o.last_apart)) st.block_last = kept(x, name, o.keeper);
    }
    if (o.on_layer) o.on_layer(i, x);
  }
  st.out = x;
  return st;
}

}  // namespace

FastConformerStack fastconformer_stack(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& pre,
                                       const std::vector<FastConformerLayer>& layers,
                                       const FastConformerStackOptions& o) {
  const auto at = [&](int i) -> const ConformerLayerWeights& { return layers[static_cast<size_t>(i)].w; };
  return stack(ctx, mel, pre, static_cast<int>(layers.size()), at, o);
}

FastConformerStack fastconformer_stack(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& pre,
                                       const std::vector<ConformerLayerWeights>& layers,
                                       const FastConformerStackOptions& o) {
  const auto at = [&](int i) -> const ConformerLayerWeights& { return layers[static_cast<size_t>(i)]; };
  return stack(ctx, mel, pre, static_cast<int>(layers.size()), at, o);
}

}  // namespace transcribe::blocks
