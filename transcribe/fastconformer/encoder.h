// The FastConformer encoder in the form the parakeet and sortformer families share: the
// hyperparameters and weights a parakeet-style GGUF holds (the decoder heads' included, since one
// record is read for the whole file), the whole-clip encoder graph with its speaker kernels and
// language prompt (the blocks' stack with this record's steps around it), the options the
// cache-aware chunk encoder starts from, and the host inputs they expect (positional table, chunked
// masks). encoder.cpp builds them.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/fastconformer.h"
#include "family/frontend_keys.h"

namespace transcribe::fastconformer {

enum AttStyle : int32_t { ATT_REGULAR = 0, ATT_CHUNKED_LIMITED = 1, ATT_CHUNKED_LIMITED_WITH_RC = 2 };
enum ConvNorm : int32_t { CONV_BATCH_NORM = 0, CONV_LAYER_NORM = 1 };

struct Hparams {
  int32_t head_kind = 0;  // the parakeet family's HeadKind, TDT by default
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool use_bias = false;
  bool xscaling = false;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  int32_t att_context_style = ATT_REGULAR;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  int32_t conv_norm_type = CONV_BATCH_NORM;
  int32_t pre_encode_cache_size = 0;
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;
  int32_t pred_hidden = 0;
  int32_t pred_layers = 0;
  int32_t pred_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t max_symbols = 0;
  FrontendKeys fe;
  int32_t ctc_vocab = 0;
  bool prompt_enabled = false;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;
  bool spk_kernel_enabled = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

// One conformer block's tensors, in the shared block's record (folded batch norm included).
using ConformerLayer = blocks::ConformerLayerWeights;

struct LstmLayer {
  ggml_tensor* wx = nullptr;  // [H, 4H]
  ggml_tensor* wh = nullptr;  // [H, 4H]
  ggml_tensor* bias = nullptr;
};

struct SpeakerKernel {
  int32_t layer = 0;
  bool background = false;
  ggml_tensor* w0 = nullptr;
  ggml_tensor* b0 = nullptr;
  ggml_tensor* w3 = nullptr;
  ggml_tensor* b3 = nullptr;
  ggml_tensor* bg_w0 = nullptr;
  ggml_tensor* bg_b0 = nullptr;
  ggml_tensor* bg_w3 = nullptr;
  ggml_tensor* bg_b3 = nullptr;
};

struct Weights {
  blocks::PreEncodeWeights pre;
  std::vector<ConformerLayer> layers;
  std::vector<blocks::BatchNormStats> batch_norm;  // one for each layer; unbound with a layer norm
  ggml_tensor* pred_embed = nullptr;
  std::vector<LstmLayer> lstm;
  ggml_tensor* joint_enc_w = nullptr;
  ggml_tensor* joint_enc_b = nullptr;
  ggml_tensor* joint_pred_w = nullptr;
  ggml_tensor* joint_pred_b = nullptr;
  ggml_tensor* joint_out_w = nullptr;
  ggml_tensor* joint_out_b = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
  ggml_tensor* prompt_w0 = nullptr;
  ggml_tensor* prompt_b0 = nullptr;
  ggml_tensor* prompt_w2 = nullptr;
  ggml_tensor* prompt_b2 = nullptr;
  std::vector<SpeakerKernel> speaker_kernels;
};

// The window of a buffered stream: chunk geometry in encoder frames and the frames that hold audio.
struct StreamInfo {
  int32_t left = 0;
  int32_t chunk = 0;
  int32_t right = 0;
  int32_t valid = 0;
};

// Frequency bins after the three stride-2 steps.
int32_t subsampled_bins(const Hparams& hp);
// Encoder frames of T mel frames.
int32_t encoder_frames(const Hparams& hp, int32_t T);

struct EncoderOptions {
  bool padding_masks = false;
  bool speaker_supervision = false;
  int32_t kept_frames = 0;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* chunked_mask_in = nullptr;
  ggml_tensor* conv_pad_mask_in = nullptr;
  ggml_tensor* attn_pad_mask_in = nullptr;
  ggml_tensor* prompt_one_hot_in = nullptr;
  blocks::PreEncodeMasks valid_masks;
  ggml_tensor* spk_mask_in = nullptr;
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* mt_keep_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* after_ff1 = nullptr;
  ggml_tensor* after_attn = nullptr;
  ggml_tensor* after_conv = nullptr;
  ggml_tensor* after_ff2 = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  int32_t mid_index = 0;
  int32_t last_index = 0;
  ggml_tensor* final = nullptr;
  ggml_tensor* prompted = nullptr;
  ggml_cgraph* graph = nullptr;
};

// The stem's options: direct depthwise convolutions unless switched off, causal padding for a
// chunked_limited model.
blocks::PreEncodeOptions stem_options(const Hparams& hp);
// The options every conformer layer starts from: the model's geometry and banded context, the
// backend's convolution paths, the flash switch. Each encoder adds its masks and caches.
blocks::ConformerOptions layer_base(const Hparams& hp, int kv_type, const char* backend_name);
// The language prompt's head over g.final's n_sub frames of B items and a one-hot prompt per frame
// (prompt.one_hot.in), into g.prompted and g.output; false, logged under `who`, when its input
// cannot be made.
bool prompt_head(ggml_context* ctx, const Weights& w, const Hparams& hp, int64_t n_sub, int B,
                 EncoderGraph& g, const char* who);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T, int kv_type,
                                 const char* backend_name, const void* stream_info, int B,
                                 EncoderOptions options);
// The speaker and background frame masks over n frames that a speaker-supervised run feeds the
// kernels, as g.spk_mask_in and g.bg_mask_in ("<prefix>spk_mask.in", "<prefix>bg_mask.in").
void speaker_mask_inputs(ggml_context* ctx, int64_t n, const char* prefix, EncoderGraph& g);
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x,
                                    const std::vector<SpeakerKernel>& kernels, bool enabled,
                                    ggml_tensor* spk_mask, ggml_tensor* bg_mask);
// Rows of relative positions of the positional table: P and its centre.
int32_t pos_table_rows(const Hparams& hp, int32_t t_enc, bool streaming);
int32_t pos_table_centre(const Hparams& hp, int32_t rows);
// D x P floats: row i holds position centre - i.
void build_pos_table(std::vector<float>& out, std::vector<float>& inv_freq, int32_t d_model, int32_t rows,
                     int32_t centre);
// The chunked mask of a chunked_limited model (T x T, 0 or -infinity).
void build_limited_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t right);
void build_chunked_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t chunk, int32_t right,
                        int32_t valid);

}  // namespace transcribe::fastconformer
