// The one-pass Granite speech family: a block-attention conformer over stacked log-mel frame pairs
// with a character CTC head fed back into its middle and a byte-pair CTC head at its end, whose
// greedy decode is the first hypothesis; a windowed Q-Former over chosen encoder layers that yields
// audio embeddings of the text decoder's width; and one bidirectional pass of a Granite-style text
// decoder over [audio embeddings; hypothesis interleaved with insertion slots] that predicts every
// slot at once. granite_nar_model.cpp loads, granite_nar_graph.cpp builds the graphs and holds the
// host-side steps, granite_nar_run.cpp transcribes one utterance.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/granite_conformer.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/frontend_keys.h"

struct ggml_backend_buffer;
struct gguf_context;

namespace transcribe {
struct ModelFile;
}

namespace transcribe::granite_nar {

struct Hparams {
  int32_t enc_layers = 0, enc_hidden = 0, enc_heads = 0, enc_head_dim = 0;
  int32_t enc_input_dim = 0, enc_output_dim = 0, bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0;
  int32_t self_cond_layer = 0, enc_ff_mult = 0, conv_kernel = 0, conv_expansion = 0;
  int32_t enc_max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> layer_indices;
  int32_t prj_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_heads = 0, prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
  float prj_layernorm_eps = 1e-5f;
  bool prj_attn_bias = true, prj_mlp_bias = true;
  bool scale_projected_embeddings = true;
  int32_t dec_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_heads = 0, dec_kv_heads = 0,
          dec_head_dim = 0;
  std::string hidden_act;
  float rms_norm_eps = 1e-5f, rope_theta = 10000.0f;
  int32_t max_positions = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  float embedding_multiplier = 1.0f, logits_scaling = 1.0f, attention_multiplier = 1.0f,
        residual_multiplier = 1.0f;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1;
  FrontendKeys fe;  // stt.frontend.*
  std::vector<std::string> ctc_chars;
};

using EncoderLayer = blocks::GraniteConformerLayer;

struct Linear {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

struct QFormerLayer {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  Linear q, k, v, o;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  Linear fc1, fc2;
};

struct DecoderLayer {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
};

struct Weights {
  Linear enc_input, ctc_proj, ctc_bypass, ctc_bpe;
  std::vector<EncoderLayer> enc;
  Linear layer_projector;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
  Linear out_linear;
  ggml_tensor* query = nullptr;
  ggml_tensor* window_positions = nullptr;
  std::vector<ggml_tensor*> layer_norm_w, layer_norm_b;
  std::vector<QFormerLayer> qformer;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec;
  ggml_tensor* output_norm = nullptr;
};

struct GraniteNarModel : transcribe_model {
  GraniteNarModel();
  ~GraniteNarModel() override;
  blocks::Tokenizer* tokenizer() override { return &tok; }

  blocks::Tokenizer tok;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  BackendChoice backends;
  ggml_backend_buffer* weights_buffer = nullptr;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer* bn_buffer = nullptr;
  std::optional<blocks::MelFrontend> frontend;
};

struct GraniteNarSession : transcribe_session {
  explicit GraniteNarSession(transcribe_model* m);
  ~GraniteNarSession() override;

  std::vector<float> features;        // T x input_dim
  std::vector<float> cat_out;         // "enc.cat_out"
  std::vector<float> ctc_logits;      // "enc.ctc_logits"
  std::vector<float> ctc_bpe_logits;  // "enc.ctc_bpe_logits"
  std::vector<float> audio;           // H x n_audio
  int32_t n_frames = 0;
  int32_t n_audio = 0;
};

extern const FamilyOps kGraniteNarOps;

// Loading.
void set_load_defaults(GraniteNarModel& m);
int read_hparams(const gguf_context* gguf, Hparams& hp);
int bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
int64_t max_audio_ms(const Hparams& hp);
int fuse_batchnorm(GraniteNarModel& m);
int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out);
int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out);
// The 0-based layer a layer_indices entry captures.
int capture_layer(int32_t index, int n_layers);

// Encoder and first hypothesis.
int stack_mel_frames(const blocks::MelFrontend& fe, const float* samples, int n_samples, int threads,
                     std::vector<float>& out, int& n_frames);
std::vector<int32_t> block_distance_table(int ctx, int max_pos_emb);
std::vector<float> last_block_mask(int ctx, int r);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* dists = nullptr;
  ggml_tensor* block_mask = nullptr;
  ggml_tensor* zero_pad = nullptr;
  ggml_tensor* cat_out = nullptr;
  ggml_tensor* ctc_logits = nullptr;
  ggml_tensor* mid_blank_probs = nullptr;
  ggml_tensor* ctc_bpe_logits = nullptr;
  ggml_cgraph* graph = nullptr;
  std::vector<ggml_tensor*> dumps;
  int32_t n_blocks = 0;
  int32_t last_len = 0;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t);

void bpe_ctc_decode(const std::vector<float>& importance, const float* logits, int vocab, int t, int window,
                    int blank, std::vector<int32_t>& out);

// Projector and one-pass decoder.
struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;
  ggml_tensor* t_pad_zero = nullptr;
  ggml_tensor* qformer_out = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_blocks = 0;
  int32_t n_queries = 0;
  int32_t n_pad = 0;
};
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int t);

void make_slot_sequence(const std::vector<int32_t>& hypothesis, int32_t slot, std::vector<int32_t>& out);

struct DecoderGraph {
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* text_ids = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* flat_embeds = nullptr;
  ggml_tensor* text_logits = nullptr;
  ggml_cgraph* graph = nullptr;
};
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_audio,
                                 int n_text);

void collapse_slots(const float* logits, int vocab, int n_text, int32_t slot, std::vector<int32_t>& out);

// Session and run.
int run(transcribe_session* session, const float* samples, int n_samples,
        const transcribe_run_params& params);

void register_family(Registry& registry);

}  // namespace transcribe::granite_nar
