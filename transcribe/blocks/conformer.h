// Graph builders of the conformer encoders: the records the families fill, the
// macaron feed-forward half, im2col and depthwise convolutions, the conformer convolution module,
// the 8x subsampling front, relative-position attention (offline and streaming), the whole
// conformer layer and the granite conformer's block attention with Shaw positions.
// Builders only add operations to the caller's graph; extents are written fastest first, an
// activation is [d, T, B]. A null result means the graph cannot be built (a null input, a shape
// the tensor engine refuses, or one of the errors logged here); families abandon the graph then.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/graph_util.h"

namespace transcribe::blocks {

struct ConformerLayerWeights {
  // feed-forward 1
  ggml_tensor* ff1_norm_w = nullptr;
  ggml_tensor* ff1_norm_b = nullptr;
  ggml_tensor* ff1_w1 = nullptr;
  ggml_tensor* ff1_b1 = nullptr;
  ggml_tensor* ff1_w2 = nullptr;
  ggml_tensor* ff1_b2 = nullptr;
  // attention
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* bq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* bk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* bv = nullptr;
  ggml_tensor* wout = nullptr;
  ggml_tensor* bout = nullptr;
  ggml_tensor* wpos = nullptr;
  ggml_tensor* pos_bias_u = nullptr;  // [dh, H]
  ggml_tensor* pos_bias_v = nullptr;  // [dh, H]
  // convolution module
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* pw1_w = nullptr;     // [d, 2d] or [1, d, 2d]
  ggml_tensor* pw1_b = nullptr;     // [2d]
  ggml_tensor* dw_w = nullptr;      // [K, 1, d]
  ggml_tensor* dw_b = nullptr;      // [d]
  ggml_tensor* pw2_w = nullptr;     // [d, d] or [1, d, d]
  ggml_tensor* pw2_b = nullptr;     // [d]
  ggml_tensor* bn_scale = nullptr;  // folded batch norm
  ggml_tensor* bn_shift = nullptr;
  ggml_tensor* conv_ln_w = nullptr;
  ggml_tensor* conv_ln_b = nullptr;
  // feed-forward 2
  ggml_tensor* ff2_norm_w = nullptr;
  ggml_tensor* ff2_norm_b = nullptr;
  ggml_tensor* ff2_w1 = nullptr;
  ggml_tensor* ff2_b1 = nullptr;
  ggml_tensor* ff2_w2 = nullptr;
  ggml_tensor* ff2_b2 = nullptr;
  // output norm
  ggml_tensor* out_norm_w = nullptr;
  ggml_tensor* out_norm_b = nullptr;
};

// ggml type meaning "F16 unless Wk is F32" for flash_kv_type.
constexpr int32_t kFlashKvAuto = 43;

struct ConformerOptions {
  int32_t n_embd = 0;
  int32_t n_head = 1;
  int32_t conv_kernel = 1;
  int32_t flash_kv_type = 0;
  uint8_t use_flash = 0;
  uint8_t direct_pw = 1;
  uint8_t direct_dw = 0;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  int32_t mask_mode = 0;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* attn_bias = nullptr;
  int32_t conv_pad_left = -1;
  int32_t conv_pad_right = -1;
  ggml_tensor* conv_time_mask = nullptr;
  int32_t conv_norm_kind = 0;
  ggml_tensor* input_cache = nullptr;
  ggml_tensor* input_cache_out = nullptr;
  ggml_tensor* conv_cache = nullptr;
  ggml_tensor* conv_cache_out = nullptr;
  ggml_tensor* k_cache = nullptr;
  ggml_tensor* v_cache = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;  // depthwise
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;  // pointwise
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv5_w = nullptr;  // depthwise
  ggml_tensor* conv5_b = nullptr;
  ggml_tensor* conv6_w = nullptr;  // pointwise
  ggml_tensor* conv6_b = nullptr;
  ggml_tensor* out_w = nullptr;  // [F' * C, d]
  ggml_tensor* out_b = nullptr;  // [d]
};

struct PreEncodeOptions {
  uint8_t flags[4] = {0, 0, 0, 0};  // [2]: direct depthwise convolutions, [3]: causal padding
};

// Where conformer_pre_encode returns its three validity-mask inputs (one per stride-2 stage).
struct PreEncodeMasks {
  ggml_tensor* s1 = nullptr;
  ggml_tensor* s2 = nullptr;
  ggml_tensor* s3 = nullptr;
};

// Called with each named stage of conformer_layer, for tensor dumps.
struct StageCallback {
  void (*fn)(void* user_data, const char* stage, ggml_tensor* tensor) = nullptr;
  void* user_data = nullptr;
};

struct ShawAttnWeights {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* wq = nullptr;         // [d, H * dh]
  ggml_tensor* wkv = nullptr;        // [d, 2 * H * dh], keys then values
  ggml_tensor* rel_table = nullptr;  // [dh, n_buckets]
  ggml_tensor* wout = nullptr;
  ggml_tensor* bout = nullptr;
};

ggml_tensor* conformer_ff_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                               ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                           int padding, int dilation);
ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0,
                                     int s1, int p0, int p1, int d0, int d1);
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                              int padding, int dilation);
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);
int env_override(const char* on_variable, const char* off_variable, int default_value);
bool use_direct_pw_conv(const char* backend_name);
ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerOptions& opt);
ggml_tensor* conformer_pre_encode(ggml_context* ctx, ggml_tensor* mel, const PreEncodeWeights& w,
                                  const PreEncodeOptions& opt, const char* name_prefix, const char* family,
                                  PreEncodeMasks* masks);
ggml_tensor* causal_pad_2d(ggml_context* ctx, uint8_t causal, ggml_tensor* x);

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);
ggml_tensor* conformer_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos,
                             const ConformerLayerWeights& w, const ConformerOptions& opt,
                             const StageCallback* stages);

namespace conformer {
// query_source null or x: square self-attention; k and v given: rectangular over those keys.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const ConformerLayerWeights& w,
                          const ConformerOptions& opt, ggml_tensor* query_source, ggml_tensor* k,
                          ggml_tensor* v);
}  // namespace conformer

namespace granite_conformer {
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int n_head, int head_dim,
                             float norm_eps, int block_len, int n_blocks, int64_t t_enc);
}  // namespace granite_conformer

}  // namespace transcribe::blocks
