// The moss family: transcription with speaker turns from one causal language model. A Whisper-style
// audio encoder runs over fixed-length chunks of the recording, an adaptor merges groups of encoder
// frames into embeddings of the decoder's width, and the decoder reads a prompt in which every audio
// embedding has a position of its own (with spoken time markers between blocks of them) and writes a
// transcript whose speaker tags and time stamps moss_transcript.h reads. moss_model.cpp loads,
// moss_graph.cpp builds the graphs, moss_run.cpp runs one utterance, moss_batch.cpp several.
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
#include "moss_transcript.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe {
struct ModelFile;
}

namespace transcribe::moss {

struct Hparams {
  // audio encoder
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  // adaptor
  int32_t adaptor_input_dim = 0;
  int32_t audio_merge_size = 0;
  // decoder
  int32_t dec_n_layers = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 1e-6f;
  float rope_theta = 1e6f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  // prompt
  int32_t audio_token_id = 0;
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prompt_prefix_tokens;
  std::vector<int32_t> prompt_suffix_tokens;
  std::vector<int32_t> digit_tokens;  // ids of "0" .. "9"
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
  // front end
  FrontendKeys fe;  // stt.frontend.*
};

using EncoderLayer = family::EncoderLayer;

using DecoderLayer = family::QkNormDecoderLayer;

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  std::vector<EncoderLayer> enc;
  ggml_tensor* adaptor_fc1_w = nullptr;
  ggml_tensor* adaptor_fc1_b = nullptr;
  ggml_tensor* adaptor_fc2_w = nullptr;
  ggml_tensor* adaptor_fc2_b = nullptr;
  ggml_tensor* adaptor_norm_w = nullptr;
  ggml_tensor* adaptor_norm_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the tied output head
  std::vector<DecoderLayer> dec;
  ggml_tensor* output_norm = nullptr;
};

struct MossModel : AudioLmModel {
  Hparams hparams;
  Weights weights;
  std::string chat_template;  // kept, not used
};

struct MossSession : AudioLmSession {
  using AudioLmSession::AudioLmSession;

  int32_t kv_batched_n = 0;
  int32_t kv_batched_capacity = 0;
  std::vector<float> audio_embd;  // T_enc rows of hidden_size
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

extern const FamilyOps kMossOps;

constexpr const char* kDefaultVariant = "moss-transcribe-diarize";
constexpr int kSessionKvPositions = 2048;
// Positions a prompt must leave free for the transcript.
constexpr int kGenerationReserve = 256;

// Loading.
void set_load_defaults(MossModel& model);
int require_i32_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);
int opt_u32(const gguf_context* gguf, const char* key, int32_t& out);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_weights(ggml_context* weights_ctx, const Hparams& hp, Weights& w);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
blocks::DecoderHparams lm_hparams(const Hparams& hp);

// Session services.
int new_compute_ctx(transcribe_session& s, size_t mib);
int ensure_scheduler(MossSession& s, const MossModel& m);

// Audio encoder and adaptor.
int chunk_samples(const Hparams& hp);
int tokens_for_samples(int64_t n, const Hparams& hp);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pos_add = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* ln_post = nullptr;
  ggml_cgraph* graph = nullptr;
};
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                           bool use_flash);

struct AdaptorGraph {
  ggml_tensor* merge_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* merged = nullptr;
  ggml_tensor* adaptor_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_rows = 0;
};
AdaptorGraph build_adaptor(ggml_context* ctx, const Weights& w, const Hparams& hp, int t_trim);

int encode_audio(MossSession& s, const MossModel& m, const float* samples, int n_samples, bool dump,
                 std::vector<float>& audio_embd, int& t_enc, int64_t& mel_us, int64_t& encoder_us);

// Prompt.
void append_audio_tokens(const Hparams& hp, int n, std::vector<int32_t>& ids,
                         std::vector<int32_t>& positions);
void build_audio_section(const Hparams& hp, int t_enc, std::vector<int32_t>& ids,
                         std::vector<int32_t>& positions);
void build_prompt(const Hparams& hp, int t_enc, std::vector<int32_t>& ids,
                  std::vector<int32_t>& audio_positions);
void splice_audio(int hidden_size, int t_prompt, const std::vector<float>& audio_embd,
                  const std::vector<int32_t>& audio_positions, std::vector<float>& audio_dense,
                  std::vector<float>& keep_mask);
// The decoder context a run may use: n_ctx when positive and below the trained length.
int context_limit(const MossSession& s, const Hparams& hp);
// Tokens a transcript of t_enc audio tokens may take before the context cap.
int generation_budget(int t_enc);

// Decoder graphs.
struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_dense = nullptr;
  ggml_tensor* keep_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0;
};
PrefillGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int t_prompt, bool use_flash, bool last_only);

struct ChunkGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_dense = nullptr;
  ggml_tensor* keep_mask = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_chunk = 0;
  int32_t max_n_kv = 0;
};
ChunkGraph build_prefill_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp,
                               const blocks::KvCache& kv, int t_chunk, int max_n_kv, bool use_flash,
                               bool is_last);
int prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& ids,
                    const std::vector<float>& audio_dense, const std::vector<float>& keep_mask, int chunk,
                    std::vector<float>& logits);

using StepGraph = family::DecoderStep;
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                     int max_n_kv, bool use_flash);

// Batched decoder graphs.
using BatchPrefillGraph = family::DecoderBatchedPrefill;
BatchPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        const blocks::KvCache& kv, int t_max, int n, bool use_flash);

using BatchStepGraph = family::DecoderBatchedStep;
BatchStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const blocks::KvCache& kv, int max_n_kv, int n, bool use_flash);

// Runs.
struct OpProfile {
  int64_t time_us[101] = {};
  int64_t count[101] = {};
  int64_t node_start_us = 0;
};
bool op_profile_callback(ggml_tensor* node, bool ask, void* profile);
void print_op_profile(const char* stage, const OpProfile& profile);

int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params);
int run_batch_serial(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                     const transcribe_run_params& params);
void fill_batch_result(BatchResult& out, const MossModel& m, const transcribe_run_params* params,
                       std::vector<int32_t> tokens, int n_samples);

void register_family(Registry& registry);

}  // namespace transcribe::moss
