// The cohere family: a FastConformer encoder over 128-bin log-mel frames, a projection to the
// decoder width and a transformer decoder with causal self-attention and cross-attention whose
// head reuses the token embedding; greedy decoding after a fixed ten-token prompt.
// cohere_model.cpp loads, cohere_graph.cpp builds the encoder graph and sets up the shared
// decoder (blocks/encdec_decoder) with its key/value cache, cohere_run.cpp transcribes one
// utterance or several.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/encdec_decoder.h"
#include "blocks/fastconformer.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/encdec_hparams.h"
#include "family/encdec_model.h"
#include "family/frontend_keys.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe {
struct ModelFile;
}

namespace transcribe::cohere {

constexpr const char* kFamily = "cohere";
constexpr int kPromptLength = 10;
constexpr int kMaxNewTokens = 512;

// The decoder's width is its hidden size, its feed-forward size the inner size and its positions
// the longest sequence, as the file names them.
struct Hparams : family::EncDecHparams {
  int32_t decoder_start_token_id = 0;
  int32_t eos_id = -1;
  bool log_softmax = true;
  bool tied_weights = true;
};

// One conformer block in the shared block's record; the folded batch-norm pair replaces the four
// statistics tensors, which stay bound (bn_*) but unused.
using EncoderLayer = blocks::FastConformerLayer;

// The decoder is the shared pre-norm encoder-decoder transformer.
using DecoderLayer = blocks::encdec::LayerWeights;

struct Weights {
  blocks::PreEncodeWeights pre;
  std::vector<EncoderLayer> enc;
  ggml_tensor* proj_w = nullptr;
  ggml_tensor* proj_b = nullptr;
  blocks::encdec::Weights dec;  // the head is tied to the token embedding
};

struct CohereModel : family::EncDecModel<Hparams, Weights> {};

using KvCache = blocks::encdec::KvCache;

struct CohereSession : transcribe_session {
  explicit CohereSession(transcribe_model* m);
  ~CohereSession() override;
  // The encoder output lived in the compute context the core has just freed.
  void release() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;
  KvCache kv;
  std::vector<float> mel;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;  // dec_hidden x T_enc
  int32_t t_enc = 0;
  int32_t kv_type_request = 0;  // 0 default, 1 F32, 2 F16
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_in = nullptr;
  ggml_tensor* out = nullptr;  // [D, T_enc], the projection output
  ggml_tensor* pre_encode = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* final = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_cgraph* graph = nullptr;
};

extern const FamilyOps kCohereOps;

// ---- loading (cohere_model.cpp)
void set_load_defaults(CohereModel& m);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
int64_t max_audio_ms(const Hparams& hp);
void fuse_q_bias(CohereModel& m);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
void register_family(Registry& registry);

// ---- graphs (cohere_graph.cpp)
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 int kv_cast_mode, bool flash, const char* backend_name);
// Rows p = T-1 .. -(T-1) of the relative position table, d_model values each.
void fill_pos_table(std::vector<float>& out, std::vector<float>& inv_freq, int d_model, int T);
// The shared decoder's settings for this model; the stage tensors are kept for dumps.
blocks::encdec::Options decoder_options(const Hparams& hp, bool flash);

// ---- runs (cohere_run.cpp)
int32_t encoder_frames(int32_t n_frames, int32_t factor);
bool new_compute_ctx(CohereSession& s, size_t bytes);
ggml_tensor* find_causal_mask(CohereSession& s);
// The encoder over the session's mel frames (num_mels rows of n_frames): fills enc_host and t_enc.
int encode_mel(CohereSession& s, const CohereModel& m, int n_frames, bool dumps);
// The key/value cache for the session's encoder output, and the cross part computed into it.
int prepare_decoder(CohereSession& s, const CohereModel& m);
// The prompt pass: writes the prompt's keys and values and yields the first token; with
// whole_logits the last position's logits too.
int prompt_pass(CohereSession& s, const CohereModel& m, const std::vector<int32_t>& prompt, bool whole_logits,
                bool dumps, int32_t& first, std::vector<float>* logits);
// The ten prompt ids for a language (null: "en"); false and the missing text when one has no id.
bool prompt_ids(const blocks::Tokenizer& tok, const char* language, std::vector<int32_t>& out,
                std::string& missing);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);

}  // namespace transcribe::cohere
