// The parakeet family's internal model: the model and session classes over the shared FastConformer
// encoder (fastconformer/encoder.h) and the host decoders (TDT, RNN-T and CTC). parakeet_model.cpp
// loads, parakeet_decoder.cpp decodes on the host, parakeet_run.cpp runs one utterance or a batch,
// parakeet_stream.cpp streams, parakeet_chunk.cpp encodes the chunks of cache-aware streams and
// parakeet_multitalker.cpp transcribes every speaker of a clip on its own.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "fastconformer/encoder.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe {
struct ModelFile;
}

// The speaker diarizer a parakeet model may embed (transcribe/diarizer), held by pointer.
namespace transcribe::diarizer {
struct Model;
struct StreamState;
}  // namespace transcribe::diarizer

namespace transcribe::parakeet {

constexpr const char* kFamily = "parakeet";

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };

// The shared encoder's record and graph, under the names this family has always used.
using fastconformer::ATT_CHUNKED_LIMITED;
using fastconformer::ATT_CHUNKED_LIMITED_WITH_RC;
using fastconformer::ATT_REGULAR;
using fastconformer::AttStyle;
using fastconformer::build_chunked_mask;
using fastconformer::build_encoder_graph;
using fastconformer::build_limited_mask;
using fastconformer::build_pos_table;
using fastconformer::ConformerLayer;
using fastconformer::CONV_BATCH_NORM;
using fastconformer::CONV_LAYER_NORM;
using fastconformer::ConvNorm;
using fastconformer::encoder_frames;
using fastconformer::EncoderGraph;
using fastconformer::EncoderOptions;
using fastconformer::Hparams;
using fastconformer::inject_speaker_kernels;
using fastconformer::layer_base;
using fastconformer::LstmLayer;
using fastconformer::pos_table_centre;
using fastconformer::pos_table_rows;
using fastconformer::prompt_head;
using fastconformer::speaker_mask_inputs;
using fastconformer::SpeakerKernel;
using fastconformer::stem_options;
using fastconformer::StreamInfo;
using fastconformer::subsampled_bins;
using fastconformer::Weights;

struct DecodedToken {
  int32_t id = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  int32_t duration = 1;
};

// Per LSTM layer the hidden and cell vectors.
struct PredictorState {
  std::vector<std::vector<float>> h;
  std::vector<std::vector<float>> c;
};

// The heads' weights as host float matrices (row-major, one output per row), built once per model.
// The predictor and joint are a few small matrix-vector products per step, cheaper on the host
// than as graphs.
struct Decoder {
  int32_t head_kind = HEAD_TDT;
  int32_t pred_hidden = 0;
  int32_t pred_vocab = 0;
  std::vector<float> embed;  // Pv x H
  struct Lstm {
    std::vector<float> wx;  // 4H x H
    std::vector<float> wh;  // 4H x H
    std::vector<float> bias;
  };
  std::vector<Lstm> lstm;
  int32_t d_enc = 0;
  int32_t joint_hidden = 0;
  int32_t joint_n = 0;
  std::string activation;
  std::vector<float> enc_w, enc_b;    // Jh x D, Jh
  std::vector<float> pred_w, pred_b;  // Jh x H, Jh
  std::vector<float> out_w, out_b;    // joint_n x Jh, joint_n
  int32_t n_classes = 0;
  std::vector<float> ctc_w, ctc_b;  // V x D, V
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  int32_t blank = 0;
};

struct ParakeetModel : transcribe_model {
  ParakeetModel();
  ~ParakeetModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  BackendChoice backends;
  ggml_context* weights_ctx = nullptr;
  ggml_backend_buffer* weights_buffer = nullptr;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer* bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;
  ggml_backend_buffer* pw_buffer = nullptr;
  std::optional<blocks::MelFrontend> frontend;
  Decoder decoder;
  std::unique_ptr<diarizer::Model> diarizer;
  ggml_context* diarizer_ctx = nullptr;
  ggml_backend_buffer* diarizer_buffer = nullptr;
  std::optional<blocks::MelFrontend> diarizer_frontend;
};

// Extension record of buffered streams ("PKBS"): (left, chunk, right) context in milliseconds,
// -1 for the model default.
constexpr uint32_t kBufferedExtKind = 0x53424B50u;
struct BufferedExt {
  size_t struct_size;
  int32_t kind;
  int32_t padding;
  int32_t left_ms;
  int32_t chunk_ms;
  int32_t right_ms;
  int32_t reserved;
};
static_assert(sizeof(BufferedExt) == 32, "buffered stream extension layout");

// Extension record of cache-aware streams ("PKST"): the right attention context, one of the
// model's training menu, or -1 for the model default.
constexpr uint32_t kCacheAwareExtKind = 0x54534B50u;
struct CacheAwareExt {
  size_t struct_size;
  int32_t kind;
  int32_t padding;
  int32_t att_context_right;
  int32_t reserved;
};
static_assert(sizeof(CacheAwareExt) == 24, "cache-aware stream extension layout");

// What a chunk graph reads from and writes to the per-layer stream caches (one tensor per layer
// in each list) and the memo of projected positions.
struct StreamCacheIO {
  std::vector<ggml_tensor*> channel_in, time_in, channel_out, time_out;
  std::vector<ggml_tensor*> k_in, v_in, k_out, v_out;
  std::vector<ggml_tensor*> pos_proj;
  int32_t memo_rows = -1;
};

// The threads a transducer decode shares its steps with, kept by a session from one decode to the
// next: started on the first decode that wants them, so that later decodes (and every stream chunk)
// neither start nor join a thread. One decode at a time uses them.
class StepTeam;
class DecoderThreads {
 public:
  DecoderThreads();
  ~DecoderThreads();
  DecoderThreads(const DecoderThreads&) = delete;
  DecoderThreads& operator=(const DecoderThreads&) = delete;
  // A team of `size` threads, the caller among them; the one held is replaced when its size differs.
  StepTeam& team(int size);

 private:
  std::unique_ptr<StepTeam> team_;
  int size_ = 0;
};

struct ParakeetSession : transcribe_session {
  explicit ParakeetSession(transcribe_model* m);
  ~ParakeetSession() override;
  void release() override { enc_out_tensor = nullptr; }

  ParakeetModel* pmodel = nullptr;
  int32_t flash_mode = 0;
  ggml_tensor* enc_out_tensor = nullptr;
  std::vector<float> mel;
  std::vector<float> pos_emb;
  std::vector<float> inv_freq;
  std::vector<float> enc_out;  // d x frames, frame-major
  std::vector<DecodedToken> decoded;
  DecoderThreads decoder_threads;
  std::unique_ptr<diarizer::StreamState> diarizer_state;  // multi-talker runs

  // Streaming: the audio since the stream began, the run parameters and the carried decoder state.
  std::vector<float> stream_audio;
  int64_t stream_base = 0;  // absolute index of stream_audio[0]: what no later window reads is dropped
  int64_t samples_fed = 0;
  bool buffered = false;
  transcribe_run_params stream_run{};
  PredictorState pred_state;
  int32_t last_token = -1;
  bool stream_flag = true;
  int64_t frame_offset = 0;
  int64_t committed_us = 0;
  // Buffered windows (samples unless named frames).
  int32_t left_frames = 0, chunk_frames = 0, right_frames = 0;  // encoder frames
  int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
  int64_t consumed = 0, left_part = 0, chunk_part = 0, carried = 0;
  bool first_window_done = false;
  int32_t window_index = 0;
  // Cache-aware chunks (mel frames unless named otherwise).
  int64_t samples_trimmed = 0;
  int64_t next_mel = 0;
  int32_t att_left = 0, att_right = 0;
  int32_t first_new = 0, new_frames = 0, first_input = 0, input_frames = 0, first_drop = 0, drop = 0;
  bool first_chunk = true;
  int32_t cache_fill = 0;  // attention cache frames holding real history
  int32_t chunk_index = 0;
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer* cache_buffer = nullptr;
  std::vector<ggml_tensor*> cache_channel, cache_time, cache_k, cache_v;
  bool caches_allocated = false;
  ggml_context* memo_ctx = nullptr;
  ggml_backend_buffer* memo_buffer = nullptr;
  std::vector<ggml_tensor*> memo;
  int32_t memo_rows = -1;
  void free_memo();
};

// How one speaker's run suppresses the others: through the speaker kernels (mode bit 0 set) or by
// masking the log-mel features of the frames where the speaker is silent.
struct SpeakerSupervision {
  uint8_t mode = 1;
  float threshold = 0.5f;
  float fill = -16.6355f;
  std::vector<float> speaker;     // per encoder frame
  std::vector<float> background;  // per encoder frame
  std::vector<int32_t> kept;      // encoder frames the run keeps (kernel mode), empty for all
};

// One speaker's cache-aware stream during a multi-talker run: its own caches, memo, counters and
// decoder state, exchanged with the session's around every chunk the speaker takes part in.
struct SpeakerStream {
  int32_t speaker = 0;
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer* cache_buffer = nullptr;
  std::vector<ggml_tensor*> cache_channel, cache_time, cache_k, cache_v;
  bool caches_allocated = false;
  ggml_context* memo_ctx = nullptr;
  ggml_backend_buffer* memo_buffer = nullptr;
  std::vector<ggml_tensor*> memo;
  int32_t memo_rows = -1;
  int32_t cache_fill = 0;
  int64_t next_mel = 0;
  int32_t att_left = 0, att_right = 0;
  int32_t chunk_index = 0;
  bool first_chunk = true;
  PredictorState pred_state;
  int32_t last_token = -1;
  bool stream_flag = true;
  int64_t frame_offset = 0;
  transcribe_run_params run{};
  std::vector<DecodedToken> hypothesis;
  std::vector<int32_t> frame_map;  // clip encoder frame of every frame this stream decoded
  std::vector<float> speaker_probs, background;
  bool started = false;

  SpeakerStream() = default;
  SpeakerStream(const SpeakerStream&) = delete;
  SpeakerStream& operator=(const SpeakerStream&) = delete;
  SpeakerStream(SpeakerStream&& o) noexcept;
  ~SpeakerStream();
  void free_buffers();
};

struct SpeakerTranscript {
  int32_t speaker = 0;
  std::vector<TokenResult> tokens;
  std::vector<WordResult> words;
  std::vector<SegmentResult> segments;
  std::string text;
  std::string raw_text;
};

// ---- loading (parakeet_model.cpp)
extern const FamilyOps kParakeetOps;
int read_choice_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_tensors(ggml_context* ctx, Hparams& hp, Weights& w);
int fold_batch_norm(ParakeetModel& m);
int promote_pointwise_weights(ParakeetModel& m);
void set_load_defaults(ParakeetModel& m);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
bool ext_supported(const transcribe_model* model, int context, uint32_t kind);
void register_family(Registry& registry);

// ---- decoders (parakeet_decoder.cpp)
int build_decoder(const ParakeetModel& m, Decoder& out);
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);
float token_confidence(const float* logits, int32_t V);
// The decoder's dot product (eight partial sums, then their tree, then the tail), and the same for
// `rows` rows of a matrix with row stride ld: out[r] = decoder_dot(w + r * ld, x, n), with the same
// bits whichever instruction set computes them.
float decoder_dot(const float* a, const float* b, int64_t n);
// The first index of the largest of v[0..n) as a scan from index 0 that moves on only to a larger
// value finds it: NaNs never win, except v[0] (then 0), and of equal values the first.
int32_t decoder_argmax(const float* v, int32_t n);
void decoder_dot_rows(const float* w, int64_t ld, int64_t rows, const float* x, int64_t n, float* out);
// The same rows against two vectors at once: out0[r] and out1[r] have the bits of decoder_dot_rows()
// over x0 and over x1 (the encoder projection's frames, two by two).
void decoder_dot_frames(const float* w, int64_t ld, int64_t rows, const float* x0, const float* x1, int64_t n,
                        float* out0, float* out1);
void resize_predictor_state(PredictorState& state, int32_t layers, int32_t H);
// Starts the threads a decode of this session will want, so that its first decode does not.
void start_decoder_threads(const Decoder& dec, int n_threads, DecoderThreads& threads);
// Without `threads` a decode starts its own for its length.
int decode_tdt(const Decoder& dec, const float* enc, int T, int d, int n_threads,
               std::vector<DecodedToken>& out, DecoderThreads* threads = nullptr);
int decode_rnnt(const Decoder& dec, const float* enc, int T, int d, int n_threads,
                std::vector<DecodedToken>& out, DecoderThreads* threads = nullptr);
int decode_ctc(const Decoder& dec, const float* enc, int T, int d, int n_threads,
               std::vector<DecodedToken>& out);
// The first joint step of a transducer (blank predictor input, frame 0), for comparisons.
int first_joint_logits(const Decoder& dec, const float* enc, int T, int d, std::vector<float>& out);

int decode_rnnt_stream(const Decoder& dec, const float* enc, int T, int d, PredictorState& state,
                       int32_t& last_token, int64_t frame_offset, int n_threads,
                       std::vector<DecodedToken>& out, DecoderThreads* threads = nullptr);
void reset_stream_decoder(ParakeetSession& s, const ParakeetModel& m);

// ---- streams (parakeet_stream.cpp)
int resolve_buffered_context(const ParakeetModel& m, const transcribe_stream_params* params, int32_t& L,
                             int32_t& C, int32_t& R);
int run_buffered_stream(ParakeetSession& s, const ParakeetModel& m, int64_t advance, bool final,
                        int64_t extra);
void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m);
int stream_check(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& stream);
int stream_begin(transcribe_session* session, const transcribe_run_params& run,
                 const transcribe_stream_params& stream);
int stream_feed(transcribe_session* session, const float* samples, int count,
                transcribe_stream_update* update);
int stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

int resolve_att_context_right(const ParakeetModel& m, const transcribe_stream_params* params, int32_t& left,
                              int32_t& right);

// ---- cache-aware chunk encoder (parakeet_chunk.cpp)
int init_stream_caches(ParakeetSession& s, const ParakeetModel& m);
// Frames k-1 of the convolution cache.
int32_t conv_cache_frames(const Hparams& hp);
void build_stream_mask(std::vector<float>& out, int32_t T, int32_t t_cache, int32_t cache_fill,
                       int32_t att_left, int32_t att_right);
void build_stream_encoder_graph(EncoderGraph& out, ggml_context* ctx, const Weights& w, const Hparams& hp,
                                int n_mel_frames, int drop, StreamCacheIO& io, int kv_type,
                                const char* backend_name, bool with_speaker_masks);
int fill_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m);
int run_cache_aware_stream_chunk(ParakeetSession& s, const ParakeetModel& m, const float* mel_chunk,
                                 int input_frames, int drop, int new_frames, const float* spk_mask,
                                 const float* bg_mask, int mask_frames);
// One stream's part of a chunk that several streams of the same geometry run together (the
// speakers of a multi-talker run): its chunk features, its speaker masks, its caches and memo (read,
// and written back after the chunk) and its cache fill and attention context; enc_out receives its
// encoder frames.
struct StreamBatchItem {
  const float* mel = nullptr;
  const float* spk_mask = nullptr;
  const float* bg_mask = nullptr;
  int mask_frames = 0;
  StreamCacheIO io;
  int32_t cache_fill = 0;
  int32_t att_left = 0;
  int32_t att_right = 0;
  std::vector<float> enc_out;
};
// Whether run_cache_aware_stream_batch can run this model's chunks (no language prompt, no dumps).
bool stream_batch_supported(const ParakeetModel& m);
// The encoder of one chunk for every item at once, each weight read once for all of them; each item's
// caches are written back. t_out receives the chunk's encoder frames; table_used tells whether the
// graph projected a position table (no item had a memo of its length), which s.pos_emb then holds.
int run_cache_aware_stream_batch(ParakeetSession& s, const ParakeetModel& m,
                                 std::vector<StreamBatchItem>& items, int input_frames, int drop,
                                 int32_t& t_out, bool& table_used);

// ---- runs (parakeet_run.cpp)
int run(transcribe_session* session, const float* samples, int count, const transcribe_run_params& params);
int run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
              const transcribe_run_params& params);
int run_batch_encode(ParakeetSession& s, const ParakeetModel& m, const std::vector<std::vector<float>>& feats,
                     const std::vector<int32_t>& frames, int32_t T, int32_t n_mels, int64_t feature_us,
                     const transcribe_run_params& params);
// Uploads the valid frames of each utterance after k stride-2 stages (1 inside, 0 outside).
void fill_subsampling_valid_mask(int n, const std::vector<int32_t>& frames, bool causal, ggml_tensor* t,
                                 int k);
int run_one(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
            const transcribe_run_params& params, const SpeakerSupervision* supervision = nullptr);
// Encodes a log-mel matrix (num_mels rows of T frames) into s.enc_out; 0 and the frame count. With
// kernel supervision the speaker masks go to the speaker kernels and only the kept frames are encoded.
int encode_mel(ParakeetSession& s, const ParakeetModel& m, const float* mel, int32_t T, const char* language,
               int32_t& out_frames, const SpeakerSupervision* supervision = nullptr);
// Feature masking of one speaker's offline run: mel is num_mels rows of T frames.
void mask_features(std::vector<float>& mel, int32_t n_mels, int32_t T, int32_t subsampling,
                   const SpeakerSupervision& sup);
// A per-frame mask of `pre_len` frames, pad-filled, `values` right-aligned, then gathered at `kept`.
std::vector<float> frame_mask(int32_t pre_len, const std::vector<float>& values, float pad,
                              const std::vector<int32_t>& kept);
void upload_frame_mask(int32_t pre_len, ggml_tensor* t, const std::vector<float>& values, float pad,
                       const std::vector<int32_t>& kept);
int decode_and_assemble(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params,
                        const float* enc, int T, int d, int batch_index, const char* dump_name);
void assemble_result(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params);
bool is_special_token(const blocks::Tokenizer& tok, int32_t id);
std::string collapse_spaces(const std::string& text);
int32_t prompt_id_for_language(const Hparams& hp, const char* language);
bool fill_prompt_one_hot(std::vector<float>& out, int32_t num_prompts, int32_t T, int32_t B,
                         const std::vector<int32_t>& ids);

// ---- multi-talker runs (parakeet_multitalker.cpp)
// Probabilities are frames x S, the S values of one frame adjacent.
std::vector<int32_t> active_speakers(const std::vector<float>& probs, int32_t frames, int32_t S);
// 1 where any other active speaker talks, else 0.
std::vector<float> background_probs(const std::vector<float>& probs, int32_t frames, int32_t S,
                                    const std::vector<int32_t>& active, int32_t speaker);
// Whether a speaker's stream runs chunk k: activity within the chunk or the one before it.
bool takes_part(const std::vector<float>& speaker_probs, int32_t frames, int32_t k, int32_t chunk);
// Encoder frames an offline kernel-supervised run keeps for one speaker.
std::vector<int32_t> kept_speaker_frames(const std::vector<float>& speaker_probs, int32_t frames,
                                         int32_t chunk);
// The background mask a chunk gets under the compatibility switch, which reads speakers 0..n-1.
std::vector<float> compat_background(const std::vector<float>& probs, int32_t frames, int32_t S,
                                     const std::vector<int32_t>& active, int32_t speaker, int32_t k,
                                     int32_t chunk, int32_t mask_frames);
int run_multitalker_streaming(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                              const transcribe_run_params& params, const std::vector<float>& probs,
                              int32_t frames, int32_t S, const std::vector<int32_t>& active, bool supervision,
                              std::vector<SpeakerTranscript>& out, int64_t& feature_us, int64_t& encoder_us,
                              int64_t& decoder_us);
int run_multitalker_offline(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                            const transcribe_run_params& params, const std::vector<float>& probs,
                            int32_t frames, int32_t S, const std::vector<int32_t>& active, bool supervision,
                            double frame_ms, std::vector<SpeakerTranscript>& out, int64_t& feature_us,
                            int64_t& encoder_us, int64_t& decoder_us);
// Merges the speakers' transcripts into the session result, ordered by segment start.
void merge_speaker_transcripts(ParakeetSession& s, const ParakeetModel& m,
                               const transcribe_run_params& params,
                               const std::vector<SpeakerTranscript>& transcripts);
// Diarize ON on a model that embeds a diarizer: speaker probabilities, per-speaker transcriptions,
// the merge and the speaker turns.
int run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                    const transcribe_run_params& params);
// Steps after diarization: per-speaker runs over given probabilities and the merge (speaker turns
// are the caller's). The switches come from TRANSCRIBE_MULTITALKER_MODE and _OFFLINE.
int run_multitalker_with_probs(ParakeetSession& s, const ParakeetModel& m, const float* samples, int count,
                               const transcribe_run_params& params, const std::vector<float>& probs,
                               int32_t frames, int32_t S, double frame_ms, int64_t diarize_us);

}  // namespace transcribe::parakeet
