// Graph builders of the SAN-M encoders (self-attention with an FSMN memory block): the layer norm
// with epsilon 1e-12, the FSMN memory, SAN-M attention, the position-wise feed-forward, the two
// kinds of layer, and the sinusoidal position table added to the encoder input. Conventions and
// null results are those of conformer.h.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::blocks {

struct SanmLayerWeights {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;
  ggml_tensor* qkv_w = nullptr;  // [d_in, 3 * n_feat]: queries, keys, values
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* out_w = nullptr;  // [n_feat, n_feat]
  ggml_tensor* out_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;  // [K, 1, n_feat]
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;
  ggml_tensor* ff_w1 = nullptr;
  ggml_tensor* ff_b1 = nullptr;
  ggml_tensor* ff_w2 = nullptr;
  ggml_tensor* ff_b2 = nullptr;
};

struct SanmOptions {
  int32_t n_head = 1;
  int32_t n_feat = 0;
  int32_t kernel = 1;
  ggml_tensor* attn_mask = nullptr;  // additive score mask
  ggml_tensor* fsmn_mask = nullptr;  // multiplicative time mask on the values
  uint8_t use_flash = 0;
};

ggml_tensor* layer_norm_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int k, ggml_tensor* mask);
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                            const SanmOptions& opt);
ggml_tensor* position_wise_ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w);
ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt);
ggml_tensor* sanm_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                              const SanmOptions& opt);
// T rows of d floats: sin(p * f_i) then cos(p * f_i) for positions p = 1 .. T.
void sinusoid_position_table(std::vector<float>& out, int d, int t);

}  // namespace transcribe::blocks
