// The canary family: a FastConformer encoder over 128-band log-mel frames (8x subsampling, conformer
// blocks with relative-position attention, an optional projection to the decoder width) and a
// pre-norm transformer decoder with cross-attention, decoded greedily from a task prompt of special
// tokens; it transcribes, or translates between the languages the file declares.
// canary_model.cpp loads, canary_graph.cpp builds the encoder graph and binds the decoder to the
// shared decoder blocks, canary_run.cpp transcribes one utterance or several.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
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

namespace transcribe::canary {

constexpr const char* kFamily = "canary";
constexpr int kMaxNewTokens = 512;

struct Hparams : family::EncDecHparams {
  int32_t vocab_size = 0;
  bool pre_ln = true;
  bool learn_positional_encodings = false;
  bool encoder_decoder_proj = false;
  bool single_sp = false;
  int32_t eos_id = -1;
  std::string prompt_format;
  // Special tokens; -1 when the file has none.
  int32_t startoftranscript_id = -1;
  int32_t endoftext_id = -1;
  int32_t pad_id = -1;
  int32_t startofcontext_id = -1;
  int32_t nospeech_id = -1;
  int32_t pnc_id = -1;
  int32_t nopnc_id = -1;
  int32_t itn_id = -1;
  int32_t noitn_id = -1;
  int32_t timestamp_id = -1;
  int32_t notimestamp_id = -1;
  int32_t diarize_id = -1;
  int32_t nodiarize_id = -1;
  int32_t spkchange_id = -1;
  int32_t audioseparator_id = -1;
  int32_t transcribe_id = -1;
  int32_t translate_id = -1;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_ids;
  std::vector<std::string> translation_pairs;  // "src>dst"
};

// One conformer block in the shared block's record; the four batch-norm statistics stay bound
// beside it and are folded into its bn_scale / bn_shift at load.
using ConformerLayer = blocks::FastConformerLayer;

using DecoderLayer = blocks::encdec::LayerWeights;

struct Weights {
  blocks::PreEncodeWeights pre;
  std::vector<ConformerLayer> enc;
  ggml_tensor* proj_w = nullptr;  // only with encoder_decoder_proj
  ggml_tensor* proj_b = nullptr;
  blocks::encdec::Weights dec;
};

struct CanaryModel : family::EncDecModel<Hparams, Weights> {};

using CanaryKvCache = blocks::encdec::KvCache;

struct CanarySession : transcribe_session {
  explicit CanarySession(transcribe_model* m);
  ~CanarySession() override;
  // The encoder output lived in the compute context the core has just freed.
  void release() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;
  CanaryKvCache kv;
  std::vector<float> mel;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;  // D x T_enc
  // The compute contexts' memory, kept from graph to graph: a decoder step builds its graph anew
  // each token, and mapping and faulting in a fresh pool for it cost as much as a third of the step.
  struct FreePool {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, FreePool> ctx_pool;
  size_t ctx_pool_bytes = 0;
  int32_t t_enc = 0;
  bool enc_flash = true;
  bool dec_flash = true;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_in = nullptr;  // null without encoder layers
  ggml_tensor* out = nullptr;     // "enc.final"
  ggml_tensor* pre_encode = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* native = nullptr;  // before the projection
  ggml_cgraph* graph = nullptr;
};

extern const FamilyOps kCanaryOps;

// ---- loading (canary_model.cpp)
void set_load_defaults(CanaryModel& m);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int read_special_id(const gguf_context* gguf, const char* key, int32_t& out);
int read_special_id_optional(const gguf_context* gguf, const char* key, int32_t& out);
int bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w);
int64_t max_audio_ms(const Hparams& hp);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
void register_family(Registry& registry);

// ---- graphs (canary_graph.cpp)
// kv_cast: the flash-attention K/V type of the conformer layers (see blocks::ConformerOptions).
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 int kv_cast, bool flash, const char* backend_name);
int32_t encoder_frames(int32_t n_mel_frames, int32_t factor);
// The options of the shared decoder blocks for this model and session.
blocks::encdec::Options decoder_options(const Hparams& hp, bool flash);
// The self-attention positions a session decodes with, and the greedy budget after the prompt.
int32_t session_n_ctx(const Hparams& hp, int32_t requested, int32_t n_prompt);

// ---- runs (canary_run.cpp)
int32_t language_token_id(const CanaryModel& m, const char* code);
bool translation_pair_advertised(const CanaryModel& m, const char* source, const char* target);
std::vector<int32_t> build_prompt_canary(const CanaryModel& m, int32_t src, int32_t tgt,
                                         const std::string& task, bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t src, int32_t tgt, bool pnc);
bool reset_compute_context(CanarySession& s, size_t bytes);
// Runs the encoder over `n_frames` frames of `mel` into `out` (D x T_enc); adds the compute time.
int encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel, int n_frames,
                       std::vector<float>& out, int32_t& t_enc, int64_t& encode_us);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);

}  // namespace transcribe::canary
