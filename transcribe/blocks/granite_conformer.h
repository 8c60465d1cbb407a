// The block-attention conformer layer of the Granite speech encoders (the autoregressive and the
// one-pass family share it): its weight record, the layer itself (macaron feed-forward halves,
// block attention with Shaw positions, convolution module with a batch norm folded at load, output
// norm), the batch-norm folding, and the per-window cross-attention of their Q-Former projectors.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::blocks {

struct GraniteConformerLayer {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_up_w = nullptr, *ff1_up_b = nullptr, *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *attn_q = nullptr, *attn_kv = nullptr, *attn_out_w = nullptr, *attn_out_b = nullptr;
  ggml_tensor* rel_pos = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // folded at load
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_up_w = nullptr, *ff2_up_b = nullptr, *ff2_down_w = nullptr, *ff2_down_b = nullptr;
  ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;
};

struct GraniteConformerDims {
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t conv_expansion = 0;
  int32_t conv_kernel = 0;
  int32_t block_len = 0;  // frames per attention block
};

// What one layer hands to the family's dumps; any may be null.
struct GraniteConformerStages {
  ggml_tensor* post_ff1 = nullptr;
  ggml_tensor* post_attn = nullptr;
  ggml_tensor* post_conv = nullptr;
  ggml_tensor* post_ff2 = nullptr;
};

// One layer over x [hidden, t]. zero_pad [hidden, n_blocks * block_len - t] (null when t fills its
// blocks), dists the I32 block_len x block_len rows into the position table, mask [block_len,
// block_len, n_blocks]. Null when the graph cannot be built.
ggml_tensor* granite_conformer_layer(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& l,
                                     const GraniteConformerDims& d, ggml_tensor* zero_pad, ggml_tensor* dists,
                                     ggml_tensor* mask, int n_blocks, int64_t t,
                                     GraniteConformerStages* stages = nullptr);

// Folds every layer's batch norm (epsilon 1e-5) into a scale and shift of `channels` values held in a
// context and buffer of their own on `backend`. Returns 0, or 7 after "<family>: BatchNorm-fusion
// ... allocation failed — out of memory."
int fold_granite_batchnorm(std::vector<GraniteConformerLayer>& layers, int64_t channels,
                           ggml_backend_t backend, ggml_context*& ctx, ggml_backend_buffer_t& buffer,
                           const char* family);

// Attention of q [d, nq, windows] over k and v [d, nk, windows], each window on its own, heads of
// head_size, scaled by 1 / sqrt(head_size), no mask. Returns [d, nq, windows].
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads,
                              int head_size);

}  // namespace transcribe::blocks
