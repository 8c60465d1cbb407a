// The MedASR family's internal model: RoPE-conformer hyperparameters and weights read from a GGUF,
// the batch norms folded into per-channel scale and shift at load, the model and session classes,
// the encoder graph record and the CTC decode. medasr_model.cpp loads; medasr_run.cpp builds the
// graph, runs and decodes.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/frontend_keys.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe::medasr {

struct Hparams {
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1.0f;
  float conv_residual_w1 = 1.0f;
  float ff_residual_w0 = 1.0f;
  float ff_residual_w1 = 0.5f;
  float layer_norm_eps = 1e-5f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f;
  float rope_theta = 10000.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0;
  int32_t sub_kernel = 0;
  int32_t sub_stride = 0;
  int32_t sub_channels = 0;
  int32_t sub_n_layers = 0;
  int32_t vocab_size = 0;
  int32_t blank_id = 0;
  FrontendKeys fe;
  float log_clamp_min = 0.0f;
  float mel_lower_hz = 0.0f;
  float mel_upper_hz = 0.0f;
};

struct RawBatchNorm {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* mean = nullptr;
  ggml_tensor* var = nullptr;
};

struct ConformerLayer {
  ggml_tensor* norm_ff1 = nullptr;
  ggml_tensor* ff1_up = nullptr;
  ggml_tensor* ff1_down = nullptr;
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_o = nullptr;
  ggml_tensor* norm_conv = nullptr;
  ggml_tensor* conv_pw1 = nullptr;
  ggml_tensor* conv_dw = nullptr;
  ggml_tensor* conv_pw2 = nullptr;
  ggml_tensor* norm_ff2 = nullptr;
  ggml_tensor* ff2_up = nullptr;
  ggml_tensor* ff2_down = nullptr;
  ggml_tensor* norm_post = nullptr;
};

struct Weights {
  ggml_tensor* mel_filterbank = nullptr;  // [num_mels, n_fft/2+1]
  ggml_tensor* window = nullptr;          // [win_length]
  ggml_tensor* dense0_w = nullptr;
  ggml_tensor* dense0_b = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* dense1_w = nullptr;
  ggml_tensor* dense1_b = nullptr;
  std::vector<ConformerLayer> layers;
  ggml_tensor* out_norm_w = nullptr;
  ggml_tensor* ctc_w = nullptr;  // [1, hidden, vocab]
  ggml_tensor* ctc_b = nullptr;
  // Folded batch norms, per layer `hidden` floats: scale = w / sqrt(var + 1e-5), shift = b - mean * scale.
  std::vector<std::vector<float>> bn_scale;
  std::vector<std::vector<float>> bn_shift;
};

struct MedAsrModel : transcribe_model {
  MedAsrModel() = default;
  ~MedAsrModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  std::optional<blocks::MelFrontend> frontend;
};

struct MedAsrSession : transcribe_session {
  explicit MedAsrSession(transcribe_model* m) : transcribe_session(m) {}
  void release() override { cached_output = nullptr; }

  ggml_tensor* cached_output = nullptr;
  std::vector<float> features;  // frame-major: frames x num_mels (a batch: utterance-major, padded)
  std::vector<float> enc_out;   // the out-norm output, only when dumping
  std::vector<float> logits;    // frames x vocab_size
};

struct EncoderGraph {
  ggml_tensor* mel = nullptr;        // F32 [num_mels, T, 1, B]
  ggml_tensor* positions = nullptr;  // I32 [T2]
  ggml_tensor* attn_mask = nullptr;  // F32 [T2, 1, 1, B]
  ggml_tensor* conv_mask = nullptr;  // F32 [T2, 1, B]
  std::vector<ggml_tensor*> bn_scale, bn_shift;
  ggml_tensor* subsampling_out = nullptr;
  ggml_tensor* post_ff1 = nullptr;
  ggml_tensor* post_attn = nullptr;
  ggml_tensor* post_conv = nullptr;
  ggml_tensor* post_ff2 = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* logits = nullptr;    // [vocab, T2, B]
  ggml_tensor* logits_t = nullptr;  // [T2, vocab, B]
  int32_t t2 = 0;
  ggml_cgraph* graph = nullptr;
};

// Encoder frames after the two valid (unpadded) strided convolutions; 0 when too short.
int32_t encoder_frames(const Hparams& hp, int32_t mel_frames);

// ---- loading (medasr_model.cpp)
extern const FamilyOps kMedAsrOps;
void set_load_defaults(MedAsrModel& model);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_tensors(ggml_context* weights, const Hparams& hp, Weights& w, std::vector<RawBatchNorm>& raw);
int fuse_batch_norm(const Hparams& hp, Weights& w, std::vector<RawBatchNorm>& raw);
int64_t ms_per_encoder_frame(const Hparams& hp);
int64_t max_audio_ms(const Hparams& hp);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
void register_family(Registry& registry);

// ---- graph, runs and decode (medasr_run.cpp)
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool padded);
void decode_ctc(const float* logits, int32_t vocab_size, int32_t n_frames, int32_t blank_id,
                std::vector<int32_t>& ids, std::vector<int32_t>& frames);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);

}  // namespace transcribe::medasr
