// The SenseVoice family's internal model: hyperparameters and weights read from a GGUF file, the
// model and session classes, the encoder graph record and the run, batch and decode functions.
// sensevoice_model.cpp loads; sensevoice_run.cpp builds the graph, runs and decodes.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/kaldi_fbank.h"
#include "blocks/sanm.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/frontend_keys.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe::sensevoice {

struct Hparams {
  int32_t n_blocks = 0;
  int32_t tp_blocks = 0;
  int32_t d_model = 0;
  int32_t d_input = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel_size = 0;
  int32_t sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  int32_t vocab_size = 0;  // the tokenizer's token count
  FrontendKeys fe;
  std::string fbank_style;
  bool upscale_samples = true;
  bool snip_edges = true;
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
  // Rows of the 16-row prefix table, not token ids.
  int32_t lang_auto = 0;
  int32_t lang_zh = 0;
  int32_t lang_en = 0;
  int32_t lang_yue = 0;
  int32_t lang_ja = 0;
  int32_t lang_ko = 0;
  int32_t lang_nospeech = 0;
  int32_t withitn = 0;
  int32_t woitn = 0;
};

// The prefix table's row count: the special ids above index it.
constexpr int32_t kPrefixRows = 16;
// Audio beyond this is past the window the model was trained on (a warning, not a refusal).
constexpr int64_t kMaxAudioMs = 30000;

struct Weights {
  ggml_tensor* cmvn_shift = nullptr;
  ggml_tensor* cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;
  blocks::SanmLayerWeights first_layer;
  std::vector<blocks::SanmLayerWeights> encoders;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  std::vector<blocks::SanmLayerWeights> tp_encoders;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
};

struct SenseVoiceModel : transcribe_model {
  SenseVoiceModel() = default;
  ~SenseVoiceModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  std::unique_ptr<blocks::KaldiFbank> fbank;
};

struct SenseVoiceSession : transcribe_session {
  explicit SenseVoiceSession(transcribe_model* m) : transcribe_session(m) {}

  std::vector<float> features;   // last run's stacked, normalised features (frames x d_input)
  std::vector<float> pos_table;  // (frames + 4) x d_input
  std::vector<float> log_probs;  // host copy of the CTC log-probabilities
  std::vector<int32_t> ids;      // collapsed CTC ids of the last decode
};

// One encoder graph: all members null when the build failed.
struct EncoderGraph {
  ggml_tensor* features = nullptr;       // F32 [d_input, T, B]
  ggml_tensor* lid_idx = nullptr;        // I32 [1]
  ggml_tensor* event_emo_idx = nullptr;  // I32 [2]
  ggml_tensor* textnorm_idx = nullptr;   // I32 [1]
  ggml_tensor* pos = nullptr;            // F32 [d_input, T + 4]
  ggml_tensor* attn_mask = nullptr;      // F32 [T + 4, 1, 1, B], padded batches only
  ggml_tensor* conv_mask = nullptr;      // F32 [1, T + 4, B], padded batches only
  ggml_tensor* log_probs = nullptr;      // F32 [vocab, T + 4, B]
  // Stages kept for dumps.
  ggml_tensor* lid_emb = nullptr;
  ggml_tensor* event_emo_emb = nullptr;
  ggml_tensor* textnorm_emb = nullptr;
  ggml_tensor* with_prefix = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* first_out = nullptr;
  ggml_tensor* enc0_out = nullptr;
  ggml_tensor* enc_mid_out = nullptr;
  ggml_tensor* enc_last_out = nullptr;
  ggml_tensor* after_norm_out = nullptr;
  ggml_tensor* tp0_out = nullptr;
  ggml_tensor* tp_mid_out = nullptr;
  ggml_tensor* tp_last_out = nullptr;
  ggml_tensor* tp_norm_out = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

// ---- loading (sensevoice_model.cpp)
extern const FamilyOps kSenseVoiceOps;
void set_load_defaults(SenseVoiceModel& model);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int build_sensevoice_weights(ggml_context* weights, const Hparams& hp, Weights& w);
int bind_sanm_layer(ggml_context* weights, const std::string& prefix, int64_t d_in, int64_t d_model,
                    int64_t d_ff, int64_t kernel_size, blocks::SanmLayerWeights& out);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
void register_family(Registry& registry);

// ---- graph, runs and decode (sensevoice_run.cpp)
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T, int32_t B,
                                 bool padded);
int32_t language_prefix_id(const Hparams& hp, const char* language);
int32_t textnorm_prefix_id(const Hparams& hp, const transcribe_run_params* params);
void decode_ctc(SenseVoiceSession& session, const SenseVoiceModel& model, const transcribe_run_params* params,
                const float* log_probs, int32_t n_frames, int32_t vocab_size, const char* language,
                int64_t n_samples);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);

}  // namespace transcribe::sensevoice
