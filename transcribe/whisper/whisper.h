// The Whisper family's internal model: hyper-parameters and weights read from a GGUF or legacy
// file, the model and session classes, the encoder output and key/value caches that outlive a
// graph, the graph builders and the decoding helpers. whisper_model.cpp loads (legacy_whisper.cpp
// reads the older single-file format), whisper_graph.cpp builds graphs, whisper_run.cpp decodes
// one utterance, whisper_batch.cpp runs batches.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/frontend_keys.h"
#include "legacy_whisper.h"
#include "transcribe_whisper.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe {
struct ModelFile;
}

namespace transcribe::whisper {

struct WhisperHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_target_positions = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int32_t decoder_start_token_id = -1;
  int32_t no_timestamps_token_id = -1;
  int32_t sot_token_id = -1;
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  int32_t prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  // What a file leaves out of the filter bank, and what the older format never names.
  FrontendKeys fe{.f_max = 8000.0f, .pad_mode = "reflect", .mel_norm = "slaney"};
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

struct WhisperEncoderBlock {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct WhisperDecoderBlock {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* self_out_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* cross_out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct WhisperWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* enc_pos = nullptr;
  ggml_tensor* enc_norm_w = nullptr;
  ggml_tensor* enc_norm_b = nullptr;
  std::vector<WhisperEncoderBlock> enc;
  ggml_tensor* tok_embd = nullptr;
  ggml_tensor* dec_pos = nullptr;
  ggml_tensor* dec_norm_w = nullptr;
  ggml_tensor* dec_norm_b = nullptr;
  std::vector<WhisperDecoderBlock> dec;
};

struct WhisperModel : transcribe_model {
  WhisperModel();
  ~WhisperModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  WhisperHParams hparams;
  WhisperWeights weights;
  ggml_context* weight_ctx = nullptr;
  BackendChoice backend;
  ggml_backend_buffer* weight_buffer = nullptr;
  std::vector<std::string> language_codes;
  std::vector<int32_t> language_token_ids;
  std::optional<blocks::MelFrontend> mel_frontend;
};

struct WhisperEncOut {
  ggml_tensor* tensor = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer* buffer = nullptr;
  int32_t d_model = 0;
  int32_t t_enc = 0;
};

struct WhisperKvCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer* buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_seq = 0;
  int32_t n_past = 0;
  int32_t n_cross = 0;
  int32_t cross_capacity = 0;
  bool cross_ready = false;
};

// The single-token step graph: the token, its position, the cache row it writes and the masks are
// inputs, so one graph serves every position below max_n_kv.
struct StepGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_id = nullptr;    // I32 [1]
  ggml_tensor* pos_id = nullptr;      // I32 [1]
  ggml_tensor* kv_idx = nullptr;      // I64 [1], the cache row the step writes
  ggml_tensor* mask = nullptr;        // F16 [max_n_kv, 1], written by the host
  ggml_tensor* cross_mask = nullptr;  // F32 [cross capacity, 1] when t_enc is below it
  ggml_tensor* logits_raw = nullptr;  // F32 [vocab, 1]
  int32_t max_n_kv = 0;
};

// The session's step graph, built once per span class and re-bound at every step: its own context
// and scheduler keep the graph and its allocation between steps, attempts, windows and runs. Made
// anew when the cache is, or the span class, window length or flash flag change.
struct WhisperStepGraph {
  ggml_context* ctx = nullptr;
  ggml_backend_sched* sched = nullptr;
  StepGraph g;
  int32_t t_enc = 0;
  bool flash = false;
  std::vector<ggml_fp16_t> mask_host;  // the self-attention mask row, rewritten each step
  std::vector<float> cross_host;       // the cross mask row of t_enc
};

// Microsecond totals and counts of one timed stage.
struct PerfCounter {
  int64_t us = 0;
  int64_t n = 0;
  void add(int64_t d) {
    us += d;
    n += 1;
  }
};

struct WhisperPerf {
  PerfCounter enc_build, enc_alloc, enc_compute, enc_tget;
  PerfCounter cross_build, cross_alloc, cross_compute;
  PerfCounter prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
  PerfCounter step_build, step_alloc, step_compute, step_tget, step_cpu;
  PerfCounter prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
  PerfCounter step_suppress, step_ts, step_sample, step_logprob;
};

struct WhisperSession : transcribe_session {
  explicit WhisperSession(transcribe_model* m);
  ~WhisperSession() override;
  void release() override { compute_capacity = 0; }

  WhisperEncOut enc_out;
  std::vector<float> enc_out_host;
  std::vector<float> mel;
  // A short utterance padded with zeros to its window, kept between runs so that its megabytes are
  // not fresh memory (and page faults) every run.
  std::vector<float> padded_input;
  WhisperKvCache kv;
  WhisperStepGraph step;
  bool reuse_step_graph = true;  // false builds every step's graph anew (a check of the reuse)
  bool flash_attn_encoder = true;
  bool flash_attn_decoder = true;
  std::vector<transcribe_whisper_chunk_trace> chunk_traces;
  WhisperPerf perf;
  int32_t chunks = 0;
  std::vector<double> sample_scratch;
  size_t compute_capacity = 0;  // bytes of the scratch context, 0 when it must be made anew
  int32_t last_t_enc = 0;
};

// ---- loading (whisper_model.cpp)
extern const FamilyOps kWhisperOps;
int read_hparams(const gguf_context* gguf, WhisperHParams& hp);
int validate_hparams(const WhisperHParams& hp);
int bind_weights(ggml_context* weights, const WhisperHParams& hp, WhisperWeights& w);
void whisper_model_update(WhisperModel& model);
int load(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int load_legacy(LegacyWhisperFile&& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
bool ext_supported(const transcribe_model* model, int api, uint32_t kind);
int run_check(transcribe_session* session, const transcribe_run_params& params);
void register_family(Registry& registry);

// ---- graphs (whisper_graph.cpp)
struct EncoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* pos = nullptr;
  ggml_tensor* embed = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* final = nullptr;
};

struct DecoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* encoder_out = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;
  int32_t span = 0;  // self-attention span h (decoder_kv)
};

struct CrossGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* encoder_out = nullptr;
};

bool enc_out_init(WhisperEncOut& holder, ggml_backend* backend, int32_t E, int32_t t_enc);
void enc_out_free(WhisperEncOut& holder);
bool kv_cache_init(WhisperKvCache& kv, ggml_backend* backend, int32_t n_ctx, int32_t t_enc, int32_t D,
                   int32_t L, int32_t kv_type);
void kv_cache_free(WhisperKvCache& kv);
bool ensure_compute_ctx(WhisperSession& session, size_t bytes);
EncoderGraph build_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           int32_t n_mel_frames, bool flash);
DecoderGraph build_decoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           int32_t seq_len, int32_t t_enc, bool flash);
CrossGraph build_cross_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          WhisperKvCache& kv, ggml_tensor* encoder_out, int32_t t_enc);
constexpr int kDecoderRawLogitsOnly = 0x01;
constexpr int kDecoderFlash = 0x100;
DecoderGraph build_decoder_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                              WhisperKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                              int32_t pad, int flags);
// Self-attention spans of the step graph grow in units of this many cache rows.
constexpr int32_t kStepSpanUnit = 16;
// The max_n_kv class of a step that sees n_kv cache rows: a function of n_kv alone, so a decode's
// numbers never depend on what the session decoded before.
int32_t step_span(int32_t n_kv, int32_t pad, int32_t n_ctx);
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           WhisperKvCache& kv, int32_t max_n_kv, int32_t t_enc, bool flash);
void step_graph_free(WhisperStepGraph& step);
// Runs the encoder over one window of frame-major mel; 0 and t_enc on success, else a status.
int encode(WhisperSession& session, const WhisperModel& model, const float* mel, int32_t n_mels,
           int32_t n_frames, bool dump, int32_t& out_t_enc);
// Creates the session's scheduler when it has none.
int ensure_sched(WhisperSession& session, const WhisperModel& model);

// ---- decoding (whisper_run.cpp)
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);
float compression_ratio(const std::vector<int32_t>& tokens, int32_t vocab);
int32_t argmax_logprob(const float* logits, int32_t n, float& out_logprob);
int32_t sample_token(const float* logits, int32_t n, std::mt19937& rng, std::vector<double>& scratch,
                     float temperature);
float token_logprob(const float* logits, int32_t n, int32_t token, float temperature);
void apply_timestamp_rules(float* logits, const std::vector<int32_t>& seq, bool want_timestamps,
                           int32_t no_ts_id, int32_t ts_begin, int32_t vocab, int32_t eot,
                           int32_t max_initial_index);
struct SplitResult {
  std::vector<SegmentResult> segments;
  std::vector<std::vector<int32_t>> token_lists;
  int32_t advance = 0;
};
SplitResult split_segments(const std::vector<int32_t>& tokens, const blocks::Tokenizer& tok,
                           int64_t offset_ms, int32_t frames, bool want_timestamps, int32_t ts_begin,
                           int32_t vocab, int32_t text_end);
// text_end is the end-of-transcript id: every id from it up is a special token or a timestamp,
// never text, whatever the size of the vocabulary.
std::string segment_text(const blocks::Tokenizer& tok, const int32_t* ids, size_t n, int32_t text_end);
std::string timestamped_text(const blocks::Tokenizer& tok, const std::vector<int32_t>& tokens,
                             int32_t ts_begin, int32_t text_end);
uint32_t seed_sampler();

// The decoding options shared by the single and batch runs, derived from the run parameters.
struct PromptSetup {
  int32_t sop = -1;
  int32_t cap = 0;
  std::vector<int32_t> prompt;
};
// Status 0 with the prompt tokens, or the status (and message) of a refused prompt.
int prepare_prompt(const WhisperModel& model, const transcribe_whisper_run_ext& ext, PromptSetup& out);
std::vector<float> temperature_list(const transcribe_whisper_run_ext& ext);
int32_t max_initial_index(const transcribe_whisper_run_ext& ext);

// ---- batch (whisper_batch.cpp)
int whisper_run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                      const transcribe_run_params& params);

}  // namespace transcribe::whisper
