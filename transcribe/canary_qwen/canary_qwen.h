// The canary_qwen family: a FastConformer audio encoder (8x subsampling of 128-band log-mel
// frames, conformer blocks with relative-position attention) whose output is projected into the
// embedding space of a Qwen-style causal language model; the projected frames are spliced into a
// fixed chat prompt and the language model answers with the transcript, decoded greedily.
// canary_qwen_model.cpp loads, canary_qwen_graph.cpp builds the graphs, canary_qwen_run.cpp
// transcribes one utterance, canary_qwen_batch.cpp several.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/conformer.h"
#include "blocks/fastconformer.h"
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

namespace transcribe::canary_qwen {

constexpr const char* kFamily = "canary_qwen";
constexpr const char* kDefaultVariant = "canary-qwen-2.5b";
// Positions kept free of audio: the prompt text around it and the transcript.
constexpr int kPromptReserve = 32;
constexpr int kMaxNewTokens = 256;
constexpr int kSessionKvPositions = 2048;

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;  // kept; the position table is sized by the input
  int32_t proj_dim = 0;         // 0 in the file means the decoder hidden size
  int32_t audio_locator_id = -1;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t max_positions = 0;
  int32_t vocab_size = 0;
  float rms_eps = 1e-6f;
  float rope_theta = 10000.0f;
  bool tie_word_embeddings = true;  // the head is the token embedding either way
  int32_t n_tokens = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  FrontendKeys fe;  // stt.frontend.*
};

// One conformer block in the shared block's record; the four batch-norm statistics stay bound
// beside it and are folded into its bn_scale / bn_shift at load.
using EncoderLayer = blocks::FastConformerLayer;

using DecoderLayer = family::QkNormDecoderLayer;

struct Weights {
  blocks::PreEncodeWeights pre;
  std::vector<EncoderLayer> enc;
  ggml_tensor* proj_w = nullptr;
  ggml_tensor* proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec;
  ggml_tensor* output_norm = nullptr;
};

struct ChatTokens {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

// A context of F32 tensors made at load and the buffer holding them.
struct TensorStore {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer* buffer = nullptr;
};

struct CanaryQwenModel : transcribe_model {
  CanaryQwenModel();
  ~CanaryQwenModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  TensorStore bn;
  TensorStore conv_f32;
  blocks::WeightBuffer gate_up;
  std::optional<blocks::MelFrontend> frontend;
  std::vector<int32_t> prompt_prefix;
  std::vector<int32_t> prompt_suffix;
  ChatTokens chat;
};

struct CanaryQwenSession : AudioLmSession {
  using AudioLmSession::AudioLmSession;

  int32_t kv_batched_n = 0;
  int32_t kv_batched_capacity = 0;
  std::vector<float> pos_table;
  std::vector<float> pos_freq;
  std::vector<float> audio;  // P x T_audio
  bool enc_flash = false;
  bool dec_flash = true;
};

extern const FamilyOps kCanaryQwenOps;

// ---- loading (canary_qwen_model.cpp)
void set_load_defaults(CanaryQwenModel& m);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
int resolve_chat_tokens(const blocks::Tokenizer& tok, ChatTokens& out);
int build_prompt_pieces(CanaryQwenModel& m);
int fold_batch_norm(CanaryQwenModel& m);
int promote_conv_f16(CanaryQwenModel& m);
uint64_t max_audio_ms(const Hparams& hp);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
void register_family(Registry& registry);
// The decoder's block geometry and one layer as the shared causal blocks take them.
blocks::DecoderHparams lm_hparams(const Hparams& hp);

// ---- graphs (canary_qwen_graph.cpp)
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_in = nullptr;  // null without encoder layers
  ggml_tensor* proj = nullptr;    // [P, T], the output the run reads
  ggml_tensor* pre_encode = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* final_t = nullptr;  // "enc.final": the encoder output, transposed
  ggml_cgraph* graph = nullptr;
};

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_in = nullptr;  // null without audio
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0;
  int32_t t_audio = 0;
  int32_t prefix_len = 0;
  int32_t suffix_len = 0;
};
constexpr uint32_t kPrefillFlash = 1u << 0;
constexpr uint32_t kPrefillLastOnly = 1u << 8;

using StepGraph = family::DecoderStep;

using BatchedPrefillGraph = family::DecoderBatchedPrefill;

using BatchedStepGraph = family::DecoderBatchedStep;

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 int kv_cast, bool flash, const char* backend_name);
// The relative-position table for L positions: 2L - 1 rows of D values, row i at position L - 1 - i.
void rel_pos_table(std::vector<float>& table, std::vector<float>& freq, int32_t d_model, int32_t L);
PrefillGraph build_decoder_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const blocks::KvCache& kv, int t_prompt, int t_audio, int prefix_len,
                                   int suffix_len, uint32_t flags);
StepGraph build_decoder_step(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const blocks::KvCache& kv, int max_n_kv, bool flash);
BatchedPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const blocks::KvCache& kv, int t, int t_audio, int n, bool flash);
BatchedStepGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const blocks::KvCache& kv, int max_n_kv, int n, bool flash);

// ---- runs (canary_qwen_run.cpp, canary_qwen_batch.cpp)
// Cache element request of the shared blocks: 0 F32 (session request 1), 1 F16 (0 or 2).
int kv_element_type(const transcribe_session& s);
// min(session n_ctx, maximum positions) when the session asks for one, else the maximum positions.
int effective_n_ctx(const transcribe_session& s, const Hparams& hp);
// 1024 doubled until it holds `need`, then bounded by the effective context.
int cache_window(int need);
// The prompt: prefix, one locator per audio frame, suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int t_audio);
int reset_compute_ctx(transcribe_session& s, size_t mib);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);

}  // namespace transcribe::canary_qwen
