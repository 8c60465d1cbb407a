// The hyperparameters the FastConformer encoder-decoder families (canary, cohere) both hold, under
// one set of names: the encoder's and the cross-attention decoder's sizes and the mel front end's
// keys. read_encdec_sizes reads them from each family's own keys, check_encdec_sizes refuses the
// sizes no graph or front end can take, in the same words for both.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <string>

#include "family/frontend_keys.h"

namespace transcribe::family {

struct EncDecHparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;  // largest encoder length accepted; 0 means no limit
  bool enc_use_bias = false;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_d_ff = 0;
  int32_t max_position = 0;
  std::string activation;
  FrontendKeys fe{.pad_mode = "reflect"};  // dither is read, not passed to the front end
};

// Where a family's file keeps those sizes: the encoder's keys (n_layers, d_model, n_heads, d_ff,
// conv_kernel, subsampling_factor, subsampling_channels, pos_emb_max_len, use_bias) under
// `encoder`, the decoder's (n_layers, n_heads, activation and the three named here) under `decoder`.
struct EncDecKeys {
  const char* family = nullptr;  // opens every message
  std::string encoder;
  std::string decoder;
  const char* dec_width = "d_model";
  const char* dec_ff = "d_ff";
  const char* dec_positions = "max_position";
  bool enc_use_bias = false;  // when the file leaves the key out
};

// The encoder's and the decoder's sizes and the decoder's activation, in that order; the first
// key missing or of the wrong type answers its status.
int read_encdec_sizes(const gguf_context* g, const EncDecKeys& keys, EncDecHparams& hp);

// What the checks may let the file ask for.
struct EncDecLimits {
  const char* dec_width_word = "d_model";  // the decoder's width in the divisibility message
  int32_t max_fft = 1 << 16;
  int32_t max_mels = 1024;  // the filter bank's rows: a file must not size that allocation at will
};

// TRANSCRIBE_ERR_GGUF_LOAD, after "<family>: ..." naming the first fault: sizes that are not
// positive, widths not divisible by their heads, a decoder activation other than relu, silu and
// swish, a front end other than the Hann-windowed, per-feature normalised, reflect or constant
// padded mel with a power-of-two transform within the limits.
int check_encdec_sizes(const char* family, const EncDecHparams& hp, const EncDecLimits& limits);

}  // namespace transcribe::family
