// The Voxtral family: an audio encoder (two convolutions, learned positions, pre-norm transformer
// layers) over fixed-length windows, a projector that stacks groups of encoder frames into decoder
// embeddings, and a causal decoder that reads an instruction prompt in which those embeddings replace
// placeholder tokens, then writes the transcript or a translation greedily. voxtral_model.cpp loads,
// voxtral_graph.cpp builds the graphs, voxtral_run.cpp runs one utterance, voxtral_batch.cpp several.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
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

namespace transcribe::voxtral {

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_source_positions = 0;
  std::string enc_activation;
  int32_t proj_downsample_factor = 0;
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 1e-5f;
  float dec_rope_theta = 1e6f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t unused_id = -1;
  int32_t tokenizer_vocab = 0;
  FrontendKeys fe;  // stt.frontend.*
};

using EncoderLayer = family::EncoderLayer;

using DecoderLayer = family::DecoderLayer;

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* proj1 = nullptr;
  ggml_tensor* proj2 = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

struct ControlTokens {
  int32_t bos = -1;
  int32_t inst = -1;
  int32_t begin_audio = -1;
  int32_t inst_end = -1;
  int32_t task_transcribe = -1;
  int32_t eos = -1;
};

struct VoxtralModel : AudioLmModel {
  Hparams hparams;
  Weights weights;
  ControlTokens control;
};

struct VoxtralSession : AudioLmSession {
  using AudioLmSession::AudioLmSession;

  int32_t batch_n_seq = 0;
  int32_t batch_n_ctx = 0;
  std::vector<float> audio_embd;
  bool flash_encoder = true;
  bool flash_decoder = true;
};

extern const FamilyOps kVoxtralOps;

// Loading.
void set_load_defaults(VoxtralModel& model);
int read_optional_u32(const gguf_context* gguf, const char* key, int32_t& out);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int64_t max_audio_ms(const Hparams& hp);
int bind_tensors(ggml_context* weights_ctx, const Hparams& hp, Weights& w);
int resolve_control_tokens(const blocks::Tokenizer& tok, ControlTokens& ids);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
blocks::DecoderHparams lm_hparams(const Hparams& hp);

// Run geometry.
struct Geometry {
  int32_t samples_per_window = 0;  // S
  int32_t frames_per_window = 0;   // W_f
  int32_t tokens_per_window = 0;   // A
};
Geometry geometry(const Hparams& hp);
constexpr int kGenerationReserve = 448;

// Graphs.
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* enc_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 bool use_flash);
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         int n_mel_frames, int n_chunks, bool use_flash);

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
};
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, int t_prompt, int t_enc, int n_prefix,
                                 int n_suffix, bool use_flash, bool last_row_only);

struct ChunkGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};
ChunkGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const blocks::KvCache& kv, int t_chunk, int max_n_kv, int n_prefix, int n_audio,
                             int n_suffix, bool use_flash, bool is_last);

using StepGraph = family::DecoderStep;
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int max_n_kv, bool use_flash);

using BatchPrefillGraph = family::DecoderBatchedPrefill;
BatchPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                              const blocks::KvCache& kv, int t, int max_audio, int n_seq,
                                              bool use_flash);

using BatchStepGraph = family::DecoderBatchedStep;
BatchStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        const blocks::KvCache& kv, int max_n_kv, int n_seq, bool use_flash);

// Prompts.
const char* language_name(const char* code);
bool language_code_ok(const char* code);
int build_transcribe_prompt(const VoxtralModel& m, const char* language, int n_audio,
                            std::vector<int32_t>& out, int& n_prefix, int& n_suffix);
int build_translate_prompt(const VoxtralModel& m, const std::string& instruction, int n_audio,
                           std::vector<int32_t>& out, int& n_prefix, int& n_suffix);
std::string trim(const std::string& s);

// Runs.
bool reset_compute_ctx(transcribe_session& s, size_t mib);
bool ensure_sched(VoxtralSession& s, const VoxtralModel& m);
int prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt,
                    int n_prefix, int n_audio, int chunk, std::vector<float>& logits);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params);
int run_batch_serially(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                       const transcribe_run_params& params);

void register_family(Registry& registry);

}  // namespace transcribe::voxtral
