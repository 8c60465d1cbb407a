// The Fun-ASR-Nano family: Kaldi filter-bank features stacked at a low frame rate, a SAN-M encoder,
// an adaptor into the language model's embedding space, and a causal language-model decoder that
// writes the transcript greedily after a chat prompt whose audio positions carry the adaptor rows.
// funasr_nano_model.cpp loads, funasr_nano_graph.cpp builds the graphs, funasr_nano_run.cpp
// transcribes one utterance, funasr_nano_batch.cpp several.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/kaldi_fbank.h"
#include "blocks/sanm.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/audio_lm_load.h"
#include "family/decoder_graph.h"
#include "family/frontend_keys.h"
#include "family/layers.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe {
struct ModelFile;
}

namespace transcribe::funasr_nano {

struct Hparams {
  int32_t enc_n_blocks = 0;
  int32_t enc_tp_blocks = 0;
  int32_t enc_d_model = 0;
  int32_t enc_d_input = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_kernel_size = 0;
  int32_t enc_sanm_shift = 0;
  std::string enc_attention_type;
  bool enc_normalize_before = true;
  int32_t ad_n_blocks = 0;
  int32_t ad_encoder_dim = 0;
  int32_t ad_llm_dim = 0;
  int32_t ad_pre_ffn_dim = 0;
  int32_t ad_block_ffn_dim = 0;
  int32_t ad_n_heads = 0;
  int32_t ad_d_head = 0;
  float ad_layer_norm_eps = 1e-5f;
  std::string ad_activation;
  int32_t ad_downsample_rate = 0;
  bool ad_use_low_frame_rate = true;  // read and checked; the audio positions do not depend on it
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_vocab_size = 0;
  int32_t dec_max_position_embeddings = 0;
  float dec_rms_norm_eps = 1e-6f;
  float dec_rope_theta = 1e6f;
  bool dec_tie_word_embeddings = true;
  std::string dec_activation;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_vocab_tokenizer = 0;
  FrontendKeys fe;  // stt.frontend.*
  std::string fe_fbank_style;
  bool fe_upscale_samples = true;
  bool fe_snip_edges = true;
  int32_t fe_lfr_m = 0;
  int32_t fe_lfr_n = 0;
  bool fe_apply_cmvn = false;
};

// One SAN-M layer in the shared block's layout.
using SanmLayer = blocks::SanmLayerWeights;

using AdaptorBlock = family::KeyBiasEncoderLayer;

using DecoderLayer = family::QkNormDecoderLayer;

struct Weights {
  SanmLayer encoders0;
  std::vector<SanmLayer> encoders;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  std::vector<SanmLayer> tp_encoders;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
  ggml_tensor* linear1_w = nullptr;
  ggml_tensor* linear1_b = nullptr;
  ggml_tensor* linear2_w = nullptr;
  ggml_tensor* linear2_b = nullptr;
  std::vector<AdaptorBlock> adaptor_blocks;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<DecoderLayer> layers;
  ggml_tensor* output_norm = nullptr;
};

// Ids of the chat-template pieces.
using SpecialIds = ChatPieceIds;

struct FunAsrNanoModel : transcribe_model {
  FunAsrNanoModel();
  ~FunAsrNanoModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* ctx_w = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* buf_w = nullptr;
  blocks::WeightBuffer gate_up;
  std::unique_ptr<blocks::KaldiFbank> fbank;
  std::string chat_template;
  SpecialIds ids;
};

struct FunAsrNanoSession : transcribe_session {
  explicit FunAsrNanoSession(transcribe_model* m);
  ~FunAsrNanoSession() override;

  blocks::KvCache kv;
  blocks::KvCache kv_batch;
  int32_t kv_batch_n = 0;
  int32_t kv_batch_ctx = 0;
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> enc_out;
  std::vector<float> adaptor_out;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
  int32_t kv_type = 1;  // 0 F32, 1 F16
};

extern const FamilyOps kFunAsrNanoOps;

constexpr int kMaxNewTokens = 256;
// Positions kept for the prompt text (48) and the transcript (256).
constexpr int kReservedPositions = 304;

// Loading.
void set_load_defaults(FunAsrNanoModel& model);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_sanm_layer(ggml_context* ctx, const std::string& prefix, int d_in, int d_model, int d_ff, int kernel,
                    SanmLayer& layer);
int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
int64_t max_audio_ms(const Hparams& hp);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
blocks::DecoderHparams lm_hparams(const Hparams& hp);

// Encoder and adaptor.
struct EncoderGraph {
  ggml_tensor* features = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* features_dump = nullptr;
  ggml_tensor* embed = nullptr;
  ggml_tensor* first = nullptr;
  ggml_tensor* enc0 = nullptr;
  ggml_tensor* enc_mid = nullptr;
  ggml_tensor* enc_last = nullptr;
  ggml_tensor* after_norm = nullptr;
  ggml_tensor* tp0 = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_tensor* tp_norm = nullptr;
  ggml_cgraph* graph = nullptr;
};
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int t_lfr);

struct AdaptorGraph {
  ggml_tensor* input = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* linear1 = nullptr;
  ggml_tensor* linear2 = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* final_out = nullptr;
  ggml_cgraph* graph = nullptr;
};
AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int t_in);

int audio_token_count(int t_lfr);

// Prompt.
int encode_with_specials(const blocks::Tokenizer& tok, const SpecialIds& ids, const std::string& text,
                         std::vector<int32_t>& out);
int build_prompt(const blocks::Tokenizer& tok, const SpecialIds& ids, const char* language, bool itn_on,
                 int n_audio, std::vector<int32_t>& out, int& prefix_len);
// Whether a run's language text may go into the prompt: one of the model's languages, or, for a model
// that lists none, a short name without markup or control characters.
bool language_allowed(const transcribe_model& model, const char* language);

// Decoder graphs.
struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* with_audio = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0;
  int32_t t_audio = 0;
  int32_t prefix_len = 0;
  int32_t suffix_len = 0;
};
struct PrefillFlags {
  bool flash = true;
  bool last_only = true;
};
PrefillGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int t_prompt, int t_audio, int prefix_len, int suffix_len, PrefillFlags flags);

using StepGraph = family::DecoderStep;
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                     int max_n_kv, bool flash);

using BatchPrefillGraph = family::DecoderBatchedPrefill;
BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        const blocks::KvCache& kv, int t_max, int max_audio, int n,
                                        bool flash);

using BatchStepGraph = family::DecoderBatchedStep;
BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const blocks::KvCache& kv, int max_n_kv, int n, bool flash);

// Runs.
int new_compute_ctx(transcribe_session& s, size_t mib);
bool ensure_sched(FunAsrNanoSession& s, const FunAsrNanoModel& m);
// The context limit of a session: n_ctx when set (never above the trained length), else the trained one.
int context_limit(const FunAsrNanoSession& s, const Hparams& hp);
// Smallest power of two from 1024 that holds `need`, capped by `limit`.
int cache_capacity(int need, int limit);
// Features to adaptor rows of one utterance on the session's scheduler; fills enc_out and
// adaptor_out. `verbose` logs the single run's messages. Returns a status.
int encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, int t_lfr, bool verbose,
                     int64_t& encode_us);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params);

void register_family(Registry& registry);

}  // namespace transcribe::funasr_nano
