// The layer records families share, as their files hold the tensors: for the audio-language-model
// families a causal decoder block (with per-head query and key norms where the model has them) and a
// biased pre-norm encoder block (with a bias on the keys where it has one), which layer_binding.h
// fills from a file and the decoder builder reads through blocks::causal_lm::layer_weights_of; and
// the encoder and decoder blocks of the two Moonshine families. A family whose block carries more
// derives its own record from one of these.
#pragma once

#include <ggml.h>

namespace transcribe::family {

struct DecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;  // gate and up packed into one matrix at load
};

// Its binder asks the file for the two norms too.
struct QkNormDecoderLayer : DecoderLayer {
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
};

struct EncoderLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// Its binder asks the file for the keys' bias too.
struct KeyBiasEncoderLayer : EncoderLayer {
  ggml_tensor* k_b = nullptr;
};

// An encoder block whose norms have no shift and whose attention projections no bias, with a
// biased feed-forward; and the decoder block beside it, with self- and cross-attention. The two
// Moonshine families read them.
struct NormOnlyEncoderLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct CrossDecoderLayer {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

}  // namespace transcribe::family
