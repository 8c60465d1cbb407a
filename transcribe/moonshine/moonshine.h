// The Moonshine family: an encoder-decoder model that reads the raw waveform through a
// three-convolution stem, with rotary position embedding over part of each head, and decodes
// byte-pair tokens greedily. moonshine_model.cpp loads, moonshine_graph.cpp builds the graphs and
// owns the key/value cache, moonshine_run.cpp transcribes one utterance, moonshine_batch.cpp
// several.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/encdec_kv_cache.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/frontend_keys.h"
#include "family/layers.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe {
struct ModelFile;
}

namespace transcribe::moonshine {

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> conv_channels;
  std::vector<int32_t> conv_kernel_sizes;
  std::vector<int32_t> conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  FrontendKeys fe;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

using EncoderBlock = family::NormOnlyEncoderLayer;
using DecoderBlock = family::CrossDecoderLayer;

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  std::vector<EncoderBlock> enc;
  ggml_tensor* tok_embd = nullptr;
  ggml_tensor* dec_final_norm_w = nullptr;
  std::vector<DecoderBlock> dec;
};

struct MoonshineModel : transcribe_model {
  MoonshineModel();
  ~MoonshineModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* weight_ctx = nullptr;
  BackendChoice backend;
  ggml_backend_buffer* weight_buffer = nullptr;
};

using KvCache = blocks::EncDecKvCache;

struct MoonshineSession : transcribe_session {
  explicit MoonshineSession(transcribe_model* m);
  ~MoonshineSession() override;

  std::vector<float> enc_host;
  int32_t t_enc = 0;
  KvCache kv;
  int32_t kv_type_request = 0;  // 0 family default (F32), 1 F32, 2 F16
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
};

extern const FamilyOps kMoonshineOps;

// Loading.
void set_load_defaults(MoonshineModel& model);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_weights(ggml_context* weights_ctx, const Hparams& hp, Weights& w);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);

// Graph constants.
int rotary_dims(const Hparams& hp, int head_dim);
int padded_head_dim(const Hparams& hp, int head_dim);
// Encoder frames for n samples through the stem; 0 when the input is too short.
int encoder_frames(const Hparams& hp, int n_samples);

// Key/value cache.
bool kv_cache_init(KvCache& cache, ggml_backend* backend, int n_ctx, int t_enc, int d, int n_layers,
                   int kv_type);
bool kv_cache_init_batched(KvCache& cache, ggml_backend* backend, int n_ctx, int t_max, int d, int n_layers,
                           int n_seq, int kv_type);
void kv_cache_free(KvCache& cache);

struct EncoderGraph {
  ggml_tensor* audio = nullptr;
  ggml_tensor* pos = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* groupnorm = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* conv3 = nullptr;
  std::vector<ggml_tensor*> layers;
  ggml_tensor* out = nullptr;
  int t_enc = 0;
  ggml_cgraph* graph = nullptr;
};
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples, bool flash);

struct CrossKvGraph {
  ggml_tensor* enc_in = nullptr;
  ggml_cgraph* graph = nullptr;
};
CrossKvGraph build_cross_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                            int t_enc);
CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                    int t_max, int n);

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> layers;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};
DecoderGraph build_decoder_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                              int n_tokens, int n_past, int t_enc, bool argmax, bool flash);

struct StepGraph {
  ggml_tensor* token_id = nullptr;
  ggml_tensor* pos_id = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* cross_mask = nullptr;  // batched graph only
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                           int max_n_kv, int t_enc, bool flash);
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                   int window, int t_max, int n, bool flash);

// Per-layer pieces shared by the decoder graphs. x is [D, n]; the cross entries of the layer are
// [hd, t_enc, H] views.
ggml_tensor* cross_attention(ggml_context* ctx, const DecoderBlock& b, const Hparams& hp, ggml_tensor* x,
                             ggml_tensor* cross_k, ggml_tensor* cross_v, ggml_tensor* mask, bool flash);
ggml_tensor* decoder_ffn(ggml_context* ctx, const DecoderBlock& b, const Hparams& hp, ggml_tensor* x);

// Session and runs.
struct DecodeStepIO {
  MoonshineSession* session = nullptr;
  const MoonshineModel* model = nullptr;
  const Hparams* hp = nullptr;
  int32_t t_enc = 0;
  int32_t next_token = -1;
  int32_t n_past = 0;
};
bool new_compute_ctx(MoonshineSession& s, size_t bytes);
int decode_step(DecodeStepIO& io, int n_past, int32_t token, bool first, const char* dump_name);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);
// The batched path of run_batch regardless of the backend (the CPU normally takes the serial one).
int run_batch_lockstep(MoonshineSession& s, const float* const* samples, const int* counts, int n);

void register_family(Registry& registry);

}  // namespace transcribe::moonshine
