// The realtime Voxtral family: a causal convolution stem and a sliding-window transformer encoder
// over log-mel frames, a projector that stacks groups of encoder frames into one audio token of the
// decoder's width, and a causal decoder that adds each audio token to the embedding of the previous
// text token and predicts the next one, its feed-forward norms scaled by an embedding of the chosen
// delay. Nothing looks ahead, so the family transcribes a whole clip or a live stream.
// voxtral_realtime_model.cpp loads and makes sessions, voxtral_realtime_graph.cpp builds the graphs,
// voxtral_realtime_run.cpp runs one clip or several, voxtral_realtime_stream.cpp streams.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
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

namespace transcribe::voxtral_realtime {

// The stream extension record ("VRST").
struct StreamExt {
  transcribe_ext_header header;
  int32_t delay_tokens;      // -1: the model's default; else 1 .. 15 or 30
  int32_t step_interval_ms;  // -1: 1000; else milliseconds of new audio between steps
};
static_assert(sizeof(StreamExt) == 24, "the stream extension is 24 bytes");
constexpr uint32_t kStreamExtKind = TRANSCRIBE_KIND('V', 'R', 'S', 'T');

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_max_position_embeddings = 0;
  int32_t enc_sliding_window = 0;
  float enc_rope_theta = 0.0f;
  float enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  int32_t proj_downsample_factor = 0;
  int32_t proj_input_dim = 0;
  int32_t audio_length_per_tok = 0;
  std::string proj_hidden_act;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  int32_t dec_sliding_window = 0;
  int32_t dec_max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  int32_t default_num_delay_tokens = 0;
  float time_embed_theta = 0.0f;
  int32_t time_embed_dim = 0;
  int32_t ada_hidden = 0;
  int32_t streaming_pad_id = 32;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
  FrontendKeys fe;  // stt.frontend.*
  float fe_global_log_mel_max = 1.5f;
};

struct EncoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* down_b = nullptr;
};

// The decoder block with the delay scale's two projections.
struct DecoderLayer : family::DecoderLayer {
  ggml_tensor* ada_1 = nullptr;
  ggml_tensor* ada_2 = nullptr;
};

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* proj1 = nullptr;
  ggml_tensor* proj2 = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* time_inv_freq = nullptr;
};

struct ControlTokens {
  int32_t bos = -1;
  int32_t streaming_pad = -1;
  int32_t eos = -1;
  int32_t left_pad_tokens = 32;
};
constexpr int kLeftPadTokens = 32;
// Silent tokens after the rounded clip beyond the delay.
constexpr int kRightPadTokens = 11;
constexpr int kEncoderCacheRows = 1536;
constexpr int kEncoderChunkFrames = 512;

struct Model : AudioLmModel {
  Hparams hparams;
  Weights weights;
  ControlTokens control;
};

struct Session : AudioLmSession {
  using AudioLmSession::AudioLmSession;
  ~Session() override;

  int32_t batch_n_seq = 0;
  int32_t batch_n_ctx = 0;
  std::vector<float> audio_embd;
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer* ada_buffer = nullptr;
  ggml_tensor* ada_scale = nullptr;  // "ada.scale_all" [hidden, decoder layers]
  int32_t ada_delay = -1;
  bool flash_encoder = true;
  bool flash_decoder = true;

  // Stream state.
  std::vector<float> pcm;
  int32_t delay_tokens = -1;
  int32_t step_interval_ms = 1000;
  // Samples received when the text was last published: the audio is worked on as it comes, the
  // text goes out once an interval of it has come since.
  int64_t samples_at_last_step = 0;
  int32_t published_pos = 0;  // the decoder position the published text reaches
  blocks::KvCache enc_kv;
  int32_t enc_kv_fill = 0;
  int32_t enc_kv_base = 0;
  int32_t enc_frames_done = 0;
  std::vector<float> conv0_cache;
  std::vector<float> conv1_cache;
  int32_t mel_frames_consumed = 0;
  int64_t pcm_dropped = 0;
  int32_t embd_base = 0;
  std::vector<float> stream_embd;
  int32_t tokens_produced = 0;
  bool prefilled = false;
  // Decoder positions of the prompt already run: those that see only the silence at the start, then
  // the rest as their audio tokens arrive.
  int32_t prefix_rows = 0;
  int32_t dec_pos = 0;
  int32_t last_token = 0;
  bool finished = false;
  bool cap_warned = false;
  std::vector<int32_t> generated;
  int32_t expected_tokens = -1;
  std::vector<float> dump_logits_first;
  std::vector<float> dump_logits_gen8;
  int64_t t_mel_us = 0;
  int64_t t_conv_us = 0;
  int64_t t_enc_us = 0;
  int64_t t_enc_compute_us = 0;
  int64_t t_dec_us = 0;
  // The start's work over the silence before the audio is the same for every stream of one delay:
  // the first stream keeps it here, and the next begin with a copy.
  struct Lead {
    int32_t delay = -1;
    int32_t enc_rows = 0, dec_rows = 0, tokens = 0, mel_frames = 0;
    std::vector<uint8_t> enc_k, enc_v, dec_k, dec_v;
    std::vector<float> conv0, conv1, embd;
  } lead;
};

extern const FamilyOps kOps;

// Loading.
void set_load_defaults(Model& model);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_tensors(ggml_context* weights_ctx, const Hparams& hp, Weights& w);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
bool ext_supported(const transcribe_model* model, int api, uint32_t kind);
blocks::DecoderHparams lm_hparams(const Hparams& hp);
// Layer j's decoder weights; with `ada` its feed-forward norm is column j of that tensor.
blocks::DecoderLayerWeights layer_weights(ggml_context* ctx, const DecoderLayer& l, ggml_tensor* ada, int j);

// The delay scale: "ada.scale_all" for delay d (recomputed only when d changes).
int compute_ada_scale(Session& s, const Model& m, int delay);
// Encoder frames and audio tokens of F mel frames.
inline int encoder_frames(int n_mel) {
  return n_mel < 2 ? 0 : (n_mel - 2) / 2 + 1;
}
int samples_per_token(const Hparams& hp);
// Drops control tokens, decodes the rest and trims white space at both ends.
std::string decode_text(const Model& m, const std::vector<int32_t>& ids);
void publish_text(Session& s, const std::string& text, int64_t end_ms);
void prompt_ids(const Model& m, int delay, std::vector<int32_t>& out);

// Shared run helpers.
bool reset_compute_ctx(transcribe_session& s, size_t mib);
bool ensure_sched(Session& s, const Model& m);
// An F16 mask [n_kv, n_q]: query i sees key j when `sees(i, j)`.
std::vector<ggml_fp16_t> make_mask(int n_kv, int n_q, const std::function<bool(int, int)>& sees);

// Graphs.
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* embedder_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* proj_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
  int t_enc = 0;
  int n_audio = 0;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 bool flash);

struct BatchedEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int t_enc = 0;
  int n_audio = 0;
  int n_batch = 0;
};
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int n_mel_frames, int n_batch, bool flash);

struct EmbedderChunkGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* conv0_cache = nullptr;
  ggml_tensor* conv1_cache = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* conv1_next = nullptr;
  ggml_cgraph* graph = nullptr;
  int n_out = 0;
};
EmbedderChunkGraph build_embedder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        int n_new_mel);

struct EncoderChunkGraph {
  ggml_tensor* embed_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int n_new = 0;
  int read_len = 0;
  int n_audio = 0;
};
EncoderChunkGraph build_encoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                      const blocks::KvCache& ring, int n_new, int write_slot, int read_start,
                                      int read_len, bool flash);

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_all = nullptr;
  ggml_cgraph* graph = nullptr;
  int t = 0;
};
PrefillGraph build_decoder_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const blocks::KvCache& kv, ggml_tensor* ada, int t, bool flash,
                                   bool all_logits);

using StepGraph = family::DecoderStep;
StepGraph build_decoder_step(ggml_context* ctx, const Weights& w, const Hparams& hp,
                             const blocks::KvCache& kv, ggml_tensor* ada, int n_kv, bool flash);

using VerifyGraph = family::DecoderVerify;
VerifyGraph build_decoder_verify(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                 const blocks::KvCache& kv, ggml_tensor* ada, int t_verify, int n_kv,
                                 bool flash);

using BatchedPrefillGraph = family::DecoderBatchedPrefill;
BatchedPrefillGraph build_decoder_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                  const blocks::KvCache& kv, ggml_tensor* ada, int t,
                                                  int n_batch, bool flash);

using BatchedStepGraph = family::DecoderBatchedStep;
BatchedStepGraph build_decoder_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            const blocks::KvCache& kv, ggml_tensor* ada, int n_kv,
                                            int n_batch, bool flash);

// Runs.
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
int run_offline(Session& s, const Model& m, const float* samples, int n_samples, int delay, bool dumping,
                int k, std::string& out_text);
int speculation_length(const transcribe_run_params* params);
int run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
              const transcribe_run_params& params);
int run_batch_serial(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                     const transcribe_run_params& params);

// Streaming.
int stream_check(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& stream);
int stream_begin(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& stream);
int stream_feed(transcribe_session* session, const float* samples, int count,
                transcribe_stream_update* update);
int stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
// One step over the audio received so far; with `publish` false the text is left as it was.
int stream_process(Session& s, const Model& m, bool final, bool* changed, bool publish = true);
// The leading silence through the encoder, and the decoder positions that see only it; kept in the
// session for its next stream of this delay.
int stream_lead(Session& s, const Model& m);
bool compute_stream_graph(Session& s, const Model& m, ggml_cgraph* graph,
                          const std::function<void()>& set_inputs, int64_t* elapsed_us);
void slide_encoder_kv(Session& s, const Model& m, int keep, int fill);

void register_family(Registry& registry);

}  // namespace transcribe::voxtral_realtime
