// The streaming Moonshine family: a raw-waveform encoder whose convolutions are causal and whose
// attention is limited to a sliding window of frames, an adapter that adds each frame's absolute
// position, and a decoder with rotary self-attention, cross-attention and its own output head. It
// can transcribe while audio arrives. moonshine_streaming_model.cpp loads, _graph.cpp builds the
// graphs, _run.cpp holds the session and the one-shot run, _batch.cpp the batch, _stream.cpp the
// stream.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <deque>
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

namespace transcribe::moonshine_streaming {

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  FrontendKeys fe;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
  bool cap_streaming = true;
};

using EncoderBlock = family::NormOnlyEncoderLayer;
using DecoderBlock = family::CrossDecoderLayer;

struct Weights {
  ggml_tensor* log_k = nullptr;
  ggml_tensor* linear_w = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  std::vector<EncoderBlock> enc;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* proj_w = nullptr;  // only with adapter_has_proj
  ggml_tensor* tok_embd = nullptr;
  ggml_tensor* dec_final_norm_w = nullptr;
  ggml_tensor* lm_head = nullptr;
  std::vector<DecoderBlock> dec;
};

struct MoonshineStreamingModel : transcribe_model {
  MoonshineStreamingModel();
  ~MoonshineStreamingModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* weight_ctx = nullptr;
  BackendChoice backend;
  ggml_backend_buffer* weight_buffer = nullptr;
};

using KvCache = blocks::EncDecKvCache;

struct MoonshineStreamingSession : transcribe_session {
  explicit MoonshineStreamingSession(transcribe_model* m);
  ~MoonshineStreamingSession() override;

  KvCache kv;
  int32_t kv_type_request = 0;  // 0 family default (F32), 1 F32, 2 F16
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;

  // The stream. Absolute sample and frame indices count from the stream's first sample.
  std::vector<float> pcm;
  int64_t pcm_start = 0;                         // a multiple of samples_per_frame
  std::vector<std::vector<float>> cross_k_host;  // per decoder layer, D values per committed frame
  std::vector<std::vector<float>> cross_v_host;
  int32_t committed_frames = 0;
  int32_t decoded_frames = 0;
  std::deque<std::vector<int32_t>> hypotheses;
  int32_t left_context = 0;
  int32_t lookahead = 0;
  int32_t stem_context = 0;
  int32_t samples_per_frame = 0;
  int32_t decode_interval = 1;
};

extern const FamilyOps kMoonshineStreamingOps;

// The "MSST" stream extension (24 bytes).
struct StreamExt {
  transcribe_ext_header header;
  int32_t decode_interval_ms;  // -1: 240; 0: after every commit; -2 and below invalid
  int32_t reserved;
};
constexpr uint32_t kStreamExtKind = TRANSCRIBE_KIND('M', 'S', 'S', 'T');

// Loading.
void set_load_defaults(MoonshineStreamingModel& model);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_weights(ggml_context* weights_ctx, const Hparams& hp, Weights& w);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);

// Graph constants.
int rotary_dims(const Hparams& hp);
int padded_head_dim(const Hparams& hp, int head_dim);
// Encoder frames of n samples (a multiple of frame_len): ceil(ceil(c / 2) / 2), c = n / frame_len.
int encoder_frames(const Hparams& hp, int n_samples);
bool dump_block_selected(size_t layer, size_t n_layers);

// Encoder and adapter.
struct EncoderGraph {
  ggml_tensor* audio = nullptr;
  std::vector<ggml_tensor*> masks;
  ggml_tensor* cmvn = nullptr;
  ggml_tensor* comp = nullptr;
  ggml_tensor* linear = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
  std::vector<ggml_tensor*> layers;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0;
};
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples, bool flash);
void build_swa_mask(int T, int left, int right, float* out);

struct AdapterGraph {
  ggml_tensor* frames = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_cgraph* graph = nullptr;
};
AdapterGraph build_adapter(ggml_context* ctx, const Weights& w, const Hparams& hp, int T);

// Key/value cache.
bool kv_cache_init(KvCache& cache, ggml_backend* backend, int n_ctx, int T, int d, int n_layers, int kv_type);
bool kv_cache_init_batched(KvCache& cache, ggml_backend* backend, int n_ctx, int T, int d, int n_layers,
                           int n_seq, int kv_type);
void kv_cache_free(KvCache& cache);

// Decoder side.
struct CrossKvGraph {
  ggml_tensor* input = nullptr;
  std::vector<ggml_tensor*> k_out;  // the projection graph's outputs, or the commit graph's inputs
  std::vector<ggml_tensor*> v_out;
  ggml_cgraph* graph = nullptr;
};
CrossKvGraph build_cross_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache, int T);
CrossKvGraph build_cross_kv_proj(ggml_context* ctx, const Weights& w, const Hparams& hp, int n);
CrossKvGraph build_cross_kv_commit(ggml_context* ctx, const Hparams& hp, KvCache& cache, int T);
CrossKvGraph build_cross_kv_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                    int t_max, int n);

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> layers;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};
DecoderGraph build_decoder_kv(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                              int n_tokens, int n_past, int T, bool want_argmax, bool flash);
ggml_tensor* decoder_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                         ggml_tensor* fc2_w, ggml_tensor* fc2_b, int G);

struct StepGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* self_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int32_t window = 0;
  int32_t n = 0;
  ggml_cgraph* graph = nullptr;
};
// n (1 to 4) tokens of one sequence at positions below `window`, as one graph a decode builds and
// places once: the tokens, their positions, the cache rows they write and a mask over the window's
// rows for each (open up to its own row) are its inputs, and "step.argmax" holds each token's
// prediction. Each prediction has the bits of a one-token step at its position, so a draft checked
// a few tokens a pass gives the tokens of greedy steps. Flash attention only.
StepGraph build_decoder_step(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                             int window, int T, int n);
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, KvCache& cache,
                                   int kv_window, int t_max, int n, bool flash);

// Session, runs and the decode they share.
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
bool new_compute_ctx(MoonshineStreamingSession& s, size_t bytes);
bool ensure_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m);
std::vector<float> copy_padded(const float* samples, int n, int frame_len);
int encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                  int n_samples, bool dump, std::vector<float>& frames, int& T);
int apply_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                  const std::vector<float>& frames, int T, int first_position, bool dump,
                  std::vector<float>& out);
int kv_cache_prepare(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T);
// Greedy decode over T frames. A draft (the stream's previous hypothesis) is checked in one pass
// first: the tokens of it that greedy decoding would produce again are kept and decoding goes on
// from the first that differs, so a re-decode costs one step per changed token, not per token.
int decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T, bool dump,
           const std::vector<int32_t>* draft = nullptr);
struct DecodeStepState {
  MoonshineStreamingSession* session = nullptr;
  const MoonshineStreamingModel* model = nullptr;
  const Hparams* hp = nullptr;
  int32_t t_enc = 0;
  bool dump = false;
  int32_t next_token = -1;
  int32_t n_past = 0;
};
int decode_step(DecodeStepState& st, int n_past, int32_t token, bool dump_switch, const char* dump_name);
// The start token and draft[0, k) in one pass from position 0: `accepted` is the length of the
// draft's prefix that greedy decoding reproduces, st.next_token the prediction after it.
int verify_draft(DecodeStepState& st, const std::vector<int32_t>& draft, int k, int& accepted);
// The generation limit of a decode over T frames, and whether it is the position cap.
int decode_limit(const Hparams& hp, int T, bool& is_cap);
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);
// The lockstep path of run_batch whatever the backend (the CPU normally takes the serial one).
int run_batch_lockstep(MoonshineStreamingSession& s, const float* const* samples, const int* counts, int n);

// Stream.
bool ext_supported(const transcribe_model* model, int api, uint32_t kind);
int stream_check(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& stream);
int stream_begin(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& stream);
int stream_feed(transcribe_session* session, const float* samples, int n_samples,
                transcribe_stream_update* update);
int stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
int flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int a, int b, int c, int d);
int cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                  const std::vector<float>& adapted, int n);
int cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump);
std::vector<int32_t> token_ids_of(const MoonshineStreamingSession& s);
int32_t stable_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

void register_family(Registry& registry);

}  // namespace transcribe::moonshine_streaming
