// The Granite speech family: a block-attention conformer over stacked log-mel frame pairs with a CTC
// head fed back into its middle, a windowed Q-Former that turns each window of encoder frames into a
// few audio embeddings, and a causal language model with Granite's multipliers that writes the
// transcript after a chat prompt. granite_model.cpp loads, granite_graph.cpp builds the graphs,
// granite_run.cpp transcribes one utterance, granite_text.cpp reads word-time and speaker tags out of
// the transcript, granite_batch.cpp transcribes several.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/granite_conformer.h"
#include "blocks/mel_frontend.h"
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

namespace transcribe::granite {

constexpr uint64_t kFeatureDiarization = 1ull << 6;
constexpr int kMaxNewTokens = 256;
constexpr int kQueriesPerWindow = 3;

struct SpecialTokens {
  int32_t audio = -1;
  int32_t end_of_text = -1;
  int32_t pad = -1;
  int32_t start_of_role = -1;
  int32_t end_of_role = -1;
};

struct Hparams {
  std::string variant;
  int32_t enc_layers = 0, enc_hidden = 0, enc_heads = 0, enc_head_dim = 0;
  int32_t enc_input_dim = 0, enc_output_dim = 0, enc_ff_mult = 0;
  int32_t conv_kernel = 0, conv_expansion = 0;
  int32_t enc_max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> cat_hidden_layers;
  int32_t prj_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_heads = 0;
  int32_t prj_encoder_hidden = 0, prj_cross_attn_frequency = 0;
  std::string prj_hidden_act;
  float prj_norm_eps = 1e-12f;
  int32_t prj_max_pos_emb = 0;
  std::string prj_position_embedding_type;
  int32_t dec_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_heads = 0, dec_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 1e-5f;
  float rope_theta = 10000.0f;
  int32_t max_positions = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  float embedding_multiplier = 1.0f, logits_scaling = 1.0f, attention_multiplier = 1.0f,
        residual_multiplier = 1.0f;
  int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1, tokenizer_vocab = 0;
  FrontendKeys fe;  // stt.frontend.*
};

using EncoderLayer = blocks::GraniteConformerLayer;

struct Linear {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

struct QFormerLayer {
  Linear sa_q, sa_k, sa_v, sa_out;
  ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
  Linear ca_q, ca_k, ca_v, ca_out;
  ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
  Linear ffn_up, ffn_down;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

using DecoderLayer = family::DecoderLayer;

struct Weights {
  Linear enc_input, ctc_proj, ctc_bypass;
  std::vector<EncoderLayer> enc;
  ggml_tensor* query = nullptr;
  Linear proj_linear;
  ggml_tensor *qformer_norm_w = nullptr, *qformer_norm_b = nullptr;
  std::vector<QFormerLayer> qformer;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null when tied to the token embedding
};

struct GraniteModel : transcribe_model {
  GraniteModel();
  ~GraniteModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  std::string chat_template;
  SpecialTokens special;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  ggml_backend_buffer* weights_buffer = nullptr;
  BackendChoice backends;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer* bn_buffer = nullptr;
  blocks::WeightBuffer gate_up;
  std::optional<blocks::MelFrontend> frontend;
};

struct GraniteSession : AudioLmSession {
  using AudioLmSession::AudioLmSession;

  std::vector<float> enc_out;  // E x T, the encoder output of the last run
  std::vector<float> audio;    // D x n_audio
  int32_t n_audio = 0;
  bool enc_flash = false;
  bool dec_flash = true;
  int32_t kv_batched_n = 0;
  int32_t kv_batched_capacity = 0;
};

extern const FamilyOps kGraniteOps;

// Loading.
void set_capability_defaults(GraniteModel& m);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
int resolve_special_tokens(const blocks::Tokenizer& tok, SpecialTokens& ids);
int64_t max_audio_ms(const Hparams& hp);
int fuse_batchnorm(GraniteModel& m);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
blocks::DecoderHparams lm_hparams(const Hparams& hp);

// Encoder and projector.
int stack_mel_frames(const blocks::MelFrontend& fe, const float* samples, int n_samples, int threads,
                     std::vector<float>& out, int& n_frames);
std::vector<int32_t> block_distance_table(int c, int p);
std::vector<float> last_block_mask(int c, int valid);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* dists = nullptr;
  ggml_tensor* block_mask = nullptr;
  ggml_tensor* zero_pad = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  std::vector<ggml_tensor*> dumps;
  int32_t n_blocks = 0;
  int32_t last_len = 0;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t);

struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;
  ggml_tensor* enc_pad = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0;
  int32_t n_audio = 0;
  int32_t n_pad = 0;
};
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t);
// Decoder.
struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* logits = nullptr;
  std::vector<ggml_tensor*> dumps;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0, n_audio = 0, prefix_len = 0, suffix_len = 0;
};
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, int t_prompt, int n_audio, int prefix_len,
                                 int suffix_len, bool flash);

using StepGraph = family::DecoderStep;
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int n_kv, bool flash);

// Several sequences at once over a cache with one slice per sequence (flash attention only).
using BatchedPrefillGraph = family::DecoderBatchedPrefill;
BatchedPrefillGraph build_batched_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const blocks::KvCache& kv, int l, int longest_audio, int n,
                                                bool flash);
using BatchedStepGraph = family::DecoderBatchedStep;
BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const blocks::KvCache& kv, int n_kv, int n, bool flash);

// Prompt and runs.
bool diarization_requested(const GraniteModel& m, const transcribe_run_params* params);
int run_check(transcribe_session* session, const transcribe_run_params& params);
int build_prompt(const GraniteModel& m, const transcribe_run_params* params, std::vector<int32_t>& prefix,
                 std::vector<int32_t>& suffix);
bool reset_compute_context(transcribe_session& s, size_t mib);
// Makes the session's scheduler over the model's backends when the core has freed it.
bool ensure_sched(GraniteSession& s, const GraniteModel& m);
// Stacked mel, encoder and projector of one utterance into s.audio / s.n_audio. `stage` prefixes the
// messages ("granite run" or "granite encode_one"); the times go to the out parameters when given.
int encode_utterance(GraniteSession& s, const GraniteModel& m, const float* samples, int n_samples,
                     int threads, const char* stage, bool dumping, int64_t* mel_us, int64_t* enc_us);
// The same from stacked features already in s.mel (T frames).
int encode_stacked(GraniteSession& s, const GraniteModel& m, int t, int threads, const char* stage,
                   bool dumping, int64_t* enc_us);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params);

// Transcript markers.
void parse_word_timestamps(std::string& full_text, const std::string& text, int64_t duration_ms,
                           std::vector<WordResult>& words, std::vector<SegmentResult>& segments);
bool parse_speaker_turns(const std::string& text, std::vector<SegmentResult>& segments,
                         std::vector<SpeakerSegmentResult>& speakers, std::string& full_text);
void compose_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                    int64_t duration_ms, transcribe_session& s);
void compose_batch_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                          int64_t duration_ms, BatchResult& r);

void register_family(Registry& registry);

}  // namespace transcribe::granite
