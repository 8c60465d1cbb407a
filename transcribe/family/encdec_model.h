// The model record of the families that pair the FastConformer encoder with a cross-attention
// decoder (canary, cohere): the tokenizer, the family's hyperparameters and weights, the store of
// the weights, of the folded batch norms and of the F32 copies of the pointwise kernels, and the mel
// front end; with the load steps they share once the weights are bound.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "blocks/fastconformer.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "transcribe.h"

namespace transcribe::family {

// W holds the encoder's layers as `enc`.
template <class H, class W>
struct EncDecModel : transcribe_model {
  ~EncDecModel() override {
    free_tensor_store(bn_ctx, bn_buffer);
    free_tensor_store(pw_ctx, pw_buffer);
    free_tensor_store(weights_ctx, weights_buffer);
    free_backend_choice(backends);
    primary_backend = nullptr;
  }
  blocks::Tokenizer* tokenizer() override { return &tok; }

  // The encoder's batch norms folded into the scale and shift its layers read (d_model channels);
  // TRANSCRIBE_ERR_BACKEND when they cannot be.
  int fold_batch_norm(int64_t d_model) {
    return blocks::fold_fastconformer_batch_norm(weights.enc, d_model, backends.backends, bn_ctx, bn_buffer)
               ? TRANSCRIBE_OK
               : TRANSCRIBE_ERR_BACKEND;
  }
  // The encoder's F16 pointwise kernels given F32 copies where its graph wants them, logged under
  // `family`.
  int promote_pointwise_weights(const char* family) {
    const char* name = backends.primary != nullptr ? ggml_backend_name(backends.primary) : nullptr;
    return promote_conv_pw_f32(backends, blocks::fastconformer_f16_pointwise(weights.enc, name), family,
                               &pw_ctx, &pw_buffer);
  }

  blocks::Tokenizer tok;
  H hparams;
  W weights;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer* bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;
  ggml_backend_buffer* pw_buffer = nullptr;
  std::optional<blocks::MelFrontend> frontend;
};

}  // namespace transcribe::family
