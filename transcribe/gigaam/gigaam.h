// The GigaAM family's internal model: rotary-conformer hyperparameters and weights read from a
// GGUF, the model and session classes, the log-mel front end, the encoder graph record and the
// host decoders (RNN-T and CTC). gigaam_model.cpp loads, gigaam_frontend.cpp computes features,
// gigaam_encoder.cpp builds the encoder graph, gigaam_decoder.cpp decodes on the host and
// gigaam_run.cpp runs one utterance or a batch.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/frontend_keys.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe::gigaam {

enum HeadKind : int32_t { HEAD_RNNT = 0, HEAD_CTC = 1 };

struct Hparams {
  int32_t head_kind = HEAD_RNNT;
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subs_kernel_size = 0;
  int32_t pos_emb_max_len = 0;
  int32_t feat_in = 0;
  std::string self_attention_model;
  std::string conv_norm_type;
  int32_t pred_hidden = 0;
  int32_t pred_n_layers = 0;
  int32_t pred_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_n_classes = 0;
  std::string joint_activation;
  int32_t ctc_feat_in = 0;
  int32_t ctc_num_classes = 0;
  FrontendKeys fe{.center = false};
  float log_clamp_min = 1e-9f;
  float log_clamp_max = 1e9f;
};

// The window the released models were trained on; longer audio draws a warning.
constexpr int64_t kMaxAudioMs = 25000;
// The encoder always subsamples by two stride-2 convolutions.
constexpr int32_t kSubsampling = 4;
// Symbols the greedy transducer may emit on one encoder frame.
constexpr int32_t kMaxSymbols = 10;

struct LstmLayer {
  ggml_tensor* wx = nullptr;    // [H, 4H]
  ggml_tensor* wh = nullptr;    // [H, 4H]
  ggml_tensor* bias = nullptr;  // [4H]
};

struct Weights {
  ggml_tensor* mel_filterbank = nullptr;  // [n_fft/2+1, num_mels]
  ggml_tensor* window = nullptr;          // [win_length]
  ggml_tensor* pre_conv0_w = nullptr;     // [K, feat_in, d_model]
  ggml_tensor* pre_conv0_b = nullptr;
  ggml_tensor* pre_conv2_w = nullptr;  // [K, d_model, d_model]
  ggml_tensor* pre_conv2_b = nullptr;
  std::vector<blocks::ConformerLayerWeights> layers;
  ggml_tensor* pred_embed = nullptr;
  std::vector<LstmLayer> pred_lstm;
  ggml_tensor* joint_enc_w = nullptr;
  ggml_tensor* joint_enc_b = nullptr;
  ggml_tensor* joint_pred_w = nullptr;
  ggml_tensor* joint_pred_b = nullptr;
  ggml_tensor* joint_out_w = nullptr;
  ggml_tensor* joint_out_b = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
};

// Float copies of the head, one row per output unit.
struct HostHead {
  std::vector<float> embed;
  std::vector<std::vector<float>> wx, wh, bias;
  std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
  std::vector<float> ctc_w, ctc_b;
};

struct LogMel {
  int32_t n_bins = 0;
  int32_t n_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::vector<float> window;
  std::vector<float> mel_filterbank;  // n_mels rows of n_bins

  void init(const Hparams& hp, const Weights& w);
  // Mel-major features (row m holds every frame of band m). 0, or 1 for audio shorter than a window.
  int compute(const float* samples, int64_t n_samples, std::vector<float>& features, int32_t& n_frames,
              int n_threads) const;
};

struct GigaamModel : transcribe_model {
  GigaamModel() = default;
  ~GigaamModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  LogMel log_mel;
  HostHead host_head;
};

struct GigaamSession : transcribe_session {
  explicit GigaamSession(transcribe_model* m) : transcribe_session(m) {}
  void release() override { last_output = nullptr; }

  ggml_tensor* last_output = nullptr;
  std::vector<float> features;     // the last run's log-mel features (a batch: padded, utterance-major)
  std::vector<float> encoder_out;  // host copy of "rnnt.encoded": B blocks of T_enc rows of d_model
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;     // F32 [T, num_mels, B]
  ggml_tensor* output = nullptr;     // [T_enc, d_model, B], "enc.out"
  ggml_tensor* enc_out = nullptr;    // the same
  ggml_tensor* attn_mask = nullptr;  // F32 [T_enc, 1, 1, B]
  ggml_tensor* conv_mask = nullptr;  // F32 [T_enc, 1, B]
  ggml_tensor* mask_s1 = nullptr;    // F32 [(T-1)/2+1, 1, B]
  ggml_tensor* mask_s2 = nullptr;    // F32 [(T-1)/4+1, 1, B]
  ggml_tensor* subsample_out = nullptr;
  ggml_tensor* positions = nullptr;  // I32 [T_enc]
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* encoded = nullptr;  // [d_model, T_enc, B], "rnnt.encoded"
  int32_t mid_index = -1;
  int32_t last_index = -1;
  int32_t t_enc = 0;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Time length after the two stride-2 convolutions (odd kernels with half-kernel padding).
inline int32_t subsampled_length(int32_t frames, int stages) {
  int32_t t = frames;
  for (int i = 0; i < stages; ++i) t = (t - 1) / 2 + 1;
  return t;
}

// ---- loading (gigaam_model.cpp)
extern const FamilyOps kGigaamOps;
void set_load_defaults(GigaamModel& model);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_tensors(ggml_context* weights, const Hparams& hp, Weights& w);
void tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out);
int copy_head_to_host(const Weights& w, const Hparams& hp, HostHead& head);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
void register_family(Registry& registry);

// ---- encoder graph (gigaam_encoder.cpp)
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool masked);

// ---- host decoders (gigaam_decoder.cpp): token ids and the encoder frame of each.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
               const float* bias, int32_t H, float* h_out, float* c_out, float* gates);
int decode_rnnt(const HostHead& head, const Hparams& hp, const float* enc, int32_t T, int32_t max_symbols,
                std::vector<int32_t>& tokens, std::vector<int32_t>& frames);
int decode_ctc(const HostHead& head, const Hparams& hp, const float* enc, int32_t T,
               std::vector<int32_t>& tokens, std::vector<int32_t>& frames);

// ---- runs (gigaam_run.cpp)
// Milliseconds of audio one encoder frame covers: four hops.
double frame_ms(const Hparams& hp);
void fill_stage_mask(int n, const std::vector<int>& lengths, ggml_tensor* mask, int stage);
int decode_and_assemble(GigaamSession& session, const GigaamModel& model, const float* enc, int32_t t_enc,
                        int32_t d_model, int index);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);

}  // namespace transcribe::gigaam
