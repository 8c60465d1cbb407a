// The Qwen3-ASR family: a chunked convolution-plus-transformer audio encoder whose embeddings take the
// place of placeholder tokens in a chat prompt, read by a causal language-model decoder that writes
// the transcript greedily. qwen3_asr_model.cpp loads, qwen3_asr_graph.cpp builds the graphs,
// qwen3_asr_run.cpp transcribes one utterance, qwen3_asr_batch.cpp several.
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

namespace transcribe::qwen3_asr {

struct Hparams {
  // encoder
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_downsample_hidden = 0;
  int32_t enc_output_dim = 0;
  int32_t enc_max_source_positions = 0;
  int32_t enc_n_window = 0;
  int32_t enc_n_window_infer = 0;
  int32_t enc_conv_chunksize = 0;
  std::string enc_activation;
  // decoder
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 1e-6f;
  float dec_rope_theta = 1e6f;
  int32_t mrope_section_t = 0;
  int32_t mrope_section_h = 0;
  int32_t mrope_section_w = 0;
  bool mrope_interleaved = true;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;
  int32_t audio_start_token_id = 0;
  int32_t audio_end_token_id = 0;
  // front end
  FrontendKeys fe;  // stt.frontend.*
};

using EncoderBlock = family::KeyBiasEncoderLayer;

using DecoderBlock = family::QkNormDecoderLayer;

struct Weights {
  ggml_tensor* conv_w[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* conv_b[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* conv_out_w = nullptr;
  std::vector<EncoderBlock> enc;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderBlock> dec;
  ggml_tensor* output_norm = nullptr;
};

using ChatTokenIds = ChatPieceIds;

struct QwenAsrModel : AudioLmModel {
  Hparams hparams;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t n_tokenizer_vocab = 0;
  Weights weights;
  std::string chat_template;
  ChatTokenIds chat_ids;
};

struct QwenAsrSession : AudioLmSession {
  using AudioLmSession::AudioLmSession;

  int32_t kv_batched_n = 0;
  int32_t kv_batched_capacity = 0;
  std::vector<float> enc_out;
  bool enc_flash = false;
  bool dec_flash = true;
};

extern const FamilyOps kQwen3AsrOps;

// Loading.
void set_load_defaults(QwenAsrModel& model);
int read_optional_u32(const gguf_context* gguf, const char* key, int32_t& out);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_tensors(ggml_context* weights_ctx, const Hparams& hp, Weights& w);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
// The decoder's block geometry as the shared causal blocks take it.
blocks::DecoderHparams lm_hparams(const Hparams& hp);

// Host tables of the encoder.
struct ChunkGeometry {
  int32_t n_frames = 0;
  int32_t chunk_frames = 0;
  int32_t n_chunks = 0;
  int32_t last_chunk_frames = 0;
  int32_t tokens_per_chunk = 0;
  int32_t last_chunk_tokens = 0;
  int32_t padded_tokens = 0;
  int32_t valid_tokens = 0;
  int32_t unchunked_tokens = 0;
};
ChunkGeometry chunk_geometry(int n_frames, int n_window);
void pack_mel_chunks(const float* mel, int n_mels, int n_frames, const ChunkGeometry& g,
                     std::vector<float>& out);
void sinusoid_table(int d, int rows, std::vector<float>& out);
void encoder_attention_mask(const ChunkGeometry& g, std::vector<float>& out);

// Graphs.
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* subsample = nullptr;
  ggml_tensor* pos_add = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* ln_post = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  ChunkGeometry geometry;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const ChunkGeometry& g, ggml_type mask_type);

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlock& b,
                           int d_model, int n_heads, bool flash);

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* enc_out = nullptr;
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
  int32_t t_enc = 0;
  int32_t prefix_len = 0;
  int32_t suffix_len = 0;
};
constexpr uint32_t kPrefillFlash = 1u << 0;
constexpr uint32_t kPrefillLastOnly = 1u << 8;
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, int t_prompt, int t_enc, int prefix_len,
                                 int suffix_len, uint32_t flags);

using StepGraph = family::DecoderStep;
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const blocks::KvCache& kv,
                           int n_kv, bool flash);

struct EncoderGraphBatched {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t tokens_per_chunk = 0;
  int32_t chunks_max = 0;
  int32_t n_batch = 0;
};
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int chunks_max, int n_batch, ggml_type mask_type);

using PrefillGraphBatched = family::DecoderBatchedPrefill;
PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const blocks::KvCache& kv, int t_max, int t_enc_max,
                                                int n_batch, bool flash);

using StepGraphBatched = family::DecoderBatchedStep;
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const blocks::KvCache& kv, int n_kv, int n_batch, bool flash);

// Prompt and text.
struct LanguageName {
  const char* code;
  const char* name;
};
extern const LanguageName kLanguageNames[30];
constexpr int kFirstAudioPosition = 9;
constexpr int kMaxNewTokens = 256;
void build_prompt(const Hparams& hp, const ChatTokenIds& ids, int n_audio, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& out, std::vector<int64_t>& audio_positions);
int language_hint_tokens(const blocks::Tokenizer& tok, const char* code, std::vector<int32_t>& out);
// Cuts the decoded text at "<asr_text>"; the language header before it is read only when no hint
// was given. Returns the text; `language` receives the detected code or stays empty.
std::string split_asr_output(const std::string& raw, bool hinted, std::string& language);

// Runs.
bool reset_compute_ctx(transcribe_session& s, size_t mib);
bool ensure_sched(QwenAsrSession& s, const QwenAsrModel& m);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params);
int encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                       const int* n_samples, int n, std::vector<uint8_t>& ok,
                       std::vector<std::vector<float>>& embeddings, std::vector<int>& n_audio,
                       int64_t& feature_us, int64_t& encoder_us);
int prefill_batched(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<uint8_t>& ok,
                    const std::vector<std::vector<int32_t>>& prompts, const std::vector<int>& prompt_len,
                    int first_audio, const std::vector<std::vector<float>>& embeddings,
                    const std::vector<int>& n_audio, int n, std::vector<int32_t>& first_tokens);
void make_batch_result(BatchResult& out, const QwenAsrModel& m, std::vector<int32_t> tokens, bool hinted,
                       int n_samples);

void register_family(Registry& registry);

}  // namespace transcribe::qwen3_asr
