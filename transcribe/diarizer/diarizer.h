// The speaker diarizer both the sortformer family and the parakeet family's multi-talker runs use:
// a FastConformer encoder (fastconformer/encoder.h), a linear projection, a post-norm transformer and
// a sigmoid head give, per output frame, the probability that each of up to max_speakers speakers
// talks. Audio goes through in chunks with a FIFO of recent frames and a compressed speaker cache,
// so identities stay stable. diarizer_model.cpp reads and binds it (from a diarizer's own file or
// one embedded in a parakeet file), diarizer_config.cpp resolves the streaming configuration,
// diarizer_stream.cpp runs the chunks, diarizer_cache.cpp keeps the FIFO and cache and
// diarizer_turns.cpp turns probabilities into speaker turns. Not a family: it registers nothing.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/fastconformer.h"
#include "blocks/mel_frontend.h"
#include "core/model.h"
#include "family/frontend_keys.h"
#include "fastconformer/encoder.h"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_backend_sched;
struct gguf_context;

namespace transcribe::diarizer {

// The network's name in log lines and weight checks, whichever family's file holds it.
constexpr const char* kLogName = "sortformer";

// Hyper-parameters read from the GGUF file.
struct Hparams {
  int32_t max_speakers = 4;
  int32_t frame_hop = 0;
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t feat_in = 0;
  int32_t pos_emb_max_len = 0;
  std::string conv_norm_type;
  int32_t tf_n_layers = 0;
  int32_t tf_d_model = 0;
  int32_t tf_n_heads = 0;
  int32_t tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  FrontendKeys fe;
  int32_t chunk_len = 0;
  int32_t spkcache_len = 0;
  int32_t fifo_len = 0;
  int32_t spkcache_update_period = 0;
};

// The batch-norm statistics of one conformer block, kept so that they can be fused after upload.
using BatchNormStats = blocks::BatchNormStats;

// The encoder's tensors: the twelve subsampling tensors and one record per conformer block (its
// bn_scale and bn_shift hold the fused batch norm once fuse_batch_norm has run).
struct EncoderWeights {
  blocks::PreEncodeWeights pre;
  std::vector<fastconformer::ConformerLayer> layers;
  std::vector<BatchNormStats> batch_norm;
};

struct TransformerBlock {
  ggml_tensor* norm_1_w = nullptr;
  ggml_tensor* norm_1_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_2_w = nullptr;
  ggml_tensor* norm_2_b = nullptr;
  ggml_tensor* ff_in_w = nullptr;
  ggml_tensor* ff_in_b = nullptr;
  ggml_tensor* ff_out_w = nullptr;
  ggml_tensor* ff_out_b = nullptr;
};

struct HeadWeights {
  ggml_tensor* encoder_proj_w = nullptr;
  ggml_tensor* encoder_proj_b = nullptr;
  std::vector<TransformerBlock> blocks;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* single_spk_head_w = nullptr;
  ggml_tensor* single_spk_head_b = nullptr;
  ggml_tensor* spk_head_w = nullptr;  // bound and checked, not used by inference
  ggml_tensor* spk_head_b = nullptr;
};

// The diarizer proper: a sortformer model holds one, and so does a parakeet model that embeds one.
struct Model {
  Hparams hparams;
  fastconformer::Hparams encoder;  // the same encoder in the parakeet family's form
  EncoderWeights encoder_weights;
  HeadWeights head;
};

// Sizes of chunk, context, FIFO and cache, and the constants of the cache compression; lengths in
// encoder output frames unless said otherwise.
struct StreamConfig {
  int32_t chunk_len = 188;
  int32_t lc = 1;
  int32_t rc = 1;
  int32_t fifo_len = 0;
  int32_t spkcache_len = 188;
  int32_t spkcache_update_period = 188;
  int32_t silence_frames_per_speaker = 3;
  float silence_threshold = 0.2f;
  float score_floor = 0.25f;
  float recent_boost = 0.05f;
  float strong_boost_share = 0.75f;
  float weak_boost_share = 1.5f;
  float min_positive_share = 0.5f;
  int32_t disabled_index = 99999;
  int32_t first_chunk_frames = 0;  // mel frames; 0: cache-aware chunking off
  int32_t chunk_cache_frames = 0;  // mel frames of left context of later cache-aware chunks
  int32_t drop_pre_encoded = 0;    // encoder frames dropped from later cache-aware chunks
};

// The per-run state of the chunked diarizer; a session owns one (a sortformer session, and a
// parakeet session for its multi-talker runs). Embeddings are E floats per frame, probabilities S floats per
// frame.
struct StreamState {
  StreamState() = default;
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  ggml_context* chunk_ctx = nullptr;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  // speaker cache and FIFO
  std::vector<float> cache;
  std::vector<float> cache_probs;
  int32_t cache_len = 0;
  bool keep_cache_probs = false;
  std::vector<float> fifo;
  std::vector<float> fifo_probs;
  int32_t fifo_len = 0;
  std::vector<float> silence_mean;
  int32_t silence_count = 0;
  std::vector<float> out_probs;
  int32_t out_frames = 0;
  int32_t compressions = 0;
  // work lists
  std::vector<float> mel_slice;
  std::vector<float> chunk_frames;
  std::vector<float> concat;
  std::vector<float> probs;
};
// ---- loading (diarizer_model.cpp)
int read_hparams(const gguf_context* gguf, Model& model);
int bind_conformer_tensors(ggml_context* ctx, const fastconformer::Hparams& geometry, EncoderWeights& weights,
                           const char* prefix);
int bind_head_tensors(ggml_context* ctx, const Hparams& hparams, HeadWeights& weights, const char* prefix);
int fuse_batch_norm(std::vector<fastconformer::ConformerLayer>& layers,
                    const std::vector<BatchNormStats>& stats, int32_t d_model, ggml_backend* backend,
                    ggml_context** out_ctx, ggml_backend_buffer** out_buffer);
int load_embedded(const gguf_context* gguf, ggml_context* weights, const char* prefix, Model& model);
int session_init_embedded(Model& model, ggml_backend* backend, ggml_context** out_ctx,
                          ggml_backend_buffer** out_buffer);
// The log-mel front end the diarizer was trained on, from its hyper-parameters.
blocks::MelFrontendConfig mel_frontend_config(const Hparams& hparams);

// ---- streaming configuration (diarizer_config.cpp)
StreamConfig resolve_stream_config(const Model& model, uint32_t preset);

// ---- chunked inference (diarizer_stream.cpp)
// `rows` rows of `width` values: row i holds relative position (rows - 1) / 2 - i.
void fill_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t rows, int32_t width);
// x is [W, T x B]: B sequences of T frames one after another, each attending over its own frames;
// key_mask ([T, 1, 1, B], 0 or minus infinity), when given, hides a sequence's padding frames.
ggml_tensor* build_transformer_block(ggml_context* ctx, const TransformerBlock& block, ggml_tensor* x,
                                     int32_t W, int32_t H, int32_t T, int32_t B = 1,
                                     ggml_tensor* key_mask = nullptr);
int stream_step(StreamState& state, const Hparams& hparams, const fastconformer::Hparams& geometry,
                const EncoderWeights& encoder, const HeadWeights& head, const char* backend_name,
                ggml_backend_sched* sched, int n_threads, const StreamConfig& config, const float* mel,
                int32_t n_mels, int32_t n_frames, transcribe_session* session);

// ---- FIFO and speaker cache (diarizer_cache.cpp)
void update_fifo_and_cache(StreamState& state, const StreamConfig& config, int32_t S, int32_t E,
                           const float* chunk, int32_t V, const float* probs, int32_t lc_e, int32_t rc_e);
void compress_speaker_cache(StreamState& state, const StreamConfig& config, int32_t S, int32_t E);
void boost_top_scores(float* scores, int32_t N, int32_t S, int32_t k, float factor);

// ---- speaker turns (diarizer_turns.cpp)
// Appends one turn per maximal run of frames whose probability is above the threshold, speaker by
// speaker; probabilities are frame after frame, S per frame.
void probs_to_speaker_segments(std::vector<SpeakerSegmentResult>& out, const float* probs, int32_t T,
                               int32_t S, double ms_per_frame, float threshold);

}  // namespace transcribe::diarizer
