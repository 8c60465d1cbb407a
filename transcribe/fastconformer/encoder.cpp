// The FastConformer encoder of a parakeet-style record over the blocks' stack: 8x convolutional
// subsampling, optional scaling and speaker kernels, the conformer blocks with relative positional
// attention, and the optional language prompt MLP; the options the chunk encoder shares; plus the
// host inputs they expect (positional table, chunked masks).
#include "fastconformer/encoder.h"

#include <ggml.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/graph_util.h"
#include "blocks/rel_pos.h"
#include "core/backend.h"
#include "core/dump.h"
#include "core/log.h"

namespace transcribe::fastconformer {

int32_t subsampled_bins(const Hparams& hp) {
  int32_t n = hp.fe.num_mels;
  if (hp.att_context_style == ATT_CHUNKED_LIMITED) {
    for (int i = 0; i < 3; ++i) n = n / 2 + 1;
    return n;
  }
  return (((n - 1) / 2) / 2) / 2 + 1;
}

int32_t encoder_frames(const Hparams& hp, int32_t T) {
  if (hp.att_context_style == ATT_CHUNKED_LIMITED) {
    int32_t n = T;
    for (int i = 0; i < 3; ++i) n = n / 2 + 1;
    return n;
  }
  return (((T - 1) / 2) / 2) / 2 + 1;
}

int32_t pos_table_rows(const Hparams& hp, int32_t t_enc, bool streaming) {
  if (hp.att_context_style == ATT_CHUNKED_LIMITED ||
      (streaming && hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC) || hp.att_context_left < 0 ||
      hp.att_context_right < 0)
    return 2 * t_enc - 1;
  return hp.att_context_left + hp.att_context_right + 1;
}

int32_t pos_table_centre(const Hparams& hp, int32_t rows) {
  if (hp.att_context_style == ATT_CHUNKED_LIMITED || hp.att_context_left < 0 || hp.att_context_right < 0)
    return (rows - 1) / 2;
  return hp.att_context_left;
}

void build_pos_table(std::vector<float>& out, std::vector<float>& inv_freq, int32_t d_model, int32_t rows,
                     int32_t centre) {
  blocks::relative_position_table(out, inv_freq, d_model, rows, centre);
}

void build_limited_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t right) {
  // A negative right context would make chunks empty: one frame per chunk is the closest meaning.
  const int32_t S = std::max(right, 0) + 1;
  const int32_t L = left >= 0 ? left / S : T;
  out.assign(static_cast<size_t>(T) * static_cast<size_t>(T), -std::numeric_limits<float>::infinity());
  for (int32_t i = 0; i < T; ++i) {
    const int32_t g = i / S;
    const int32_t lo = std::max(g - L, 0) * S, hi = std::min((g + 1) * S, T);
    for (int32_t j = lo; j < hi; ++j)
      out[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(j)] = 0.0f;
  }
}

void build_chunked_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t chunk, int32_t right,
                        int32_t valid) {
  out.assign(static_cast<size_t>(T) * static_cast<size_t>(T), -std::numeric_limits<float>::infinity());
  if (chunk < 1) return;
  for (int32_t i = 0; i < T && i < valid; ++i) {
    const int32_t m = chunk * (i / chunk);
    const int32_t hi = std::min(m + chunk - 1 + right, T - 1);
    for (int32_t j = std::max(m - left, 0); j <= hi && j < valid; ++j)
      out[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(j)] = 0.0f;
  }
}

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x,
                                    const std::vector<SpeakerKernel>& kernels, bool enabled, ggml_tensor* spk,
                                    ggml_tensor* bg) {
  if (!enabled || x == nullptr) return x;
  const auto ff = [&](ggml_tensor* in, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3, ggml_tensor* b3) {
    ggml_tensor* h = ggml_relu(ctx, blocks::linear(ctx, w0, in, b0));
    return blocks::linear(ctx, w3, h, b3);
  };
  for (const SpeakerKernel& k : kernels) {
    if (k.layer != 0) continue;
    if (spk == nullptr) {
      x = ggml_add(ctx, x, ff(x, k.w0, k.b0, k.w3, k.b3));
      if (k.background) {
        // Without masks the background branch sees a zero input: only its biases remain.
        ggml_tensor* h = ggml_relu(ctx, k.bg_b0);
        x = ggml_add(ctx, x, blocks::linear(ctx, k.bg_w3, h, k.bg_b3));
      }
      continue;
    }
    x = ggml_add(ctx, x, ff(ggml_mul(ctx, x, spk), k.w0, k.b0, k.w3, k.b3));
    if (k.background && bg != nullptr)
      x = ggml_add(ctx, x, ff(ggml_mul(ctx, x, bg), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
  }
  return x;
}

blocks::PreEncodeOptions stem_options(const Hparams& hp) {
  blocks::PreEncodeOptions po;
  po.flags[2] = static_cast<uint8_t>(
      blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", 1));
  po.flags[3] = hp.att_context_style == ATT_CHUNKED_LIMITED ? 1 : 0;
  return po;
}

blocks::ConformerOptions layer_base(const Hparams& hp, int kv_type, const char* backend_name) {
  const bool metal = backend_name != nullptr && (std::strstr(backend_name, "Metal") != nullptr ||
                                                 std::strstr(backend_name, "metal") != nullptr);
  const int direct_dw2 =
      blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", metal ? 0 : 1);
  bool flash_a = true, flash_b = true;
  apply_flash_attn_env(flash_a, flash_b);
  blocks::ConformerOptions opt;
  opt.n_embd = static_cast<int32_t>(hp.d_model);
  opt.n_head = hp.n_heads;
  opt.conv_kernel = hp.conv_kernel;
  opt.flash_kv_type = kv_type;
  opt.use_flash = flash_a ? 1 : 0;
  opt.direct_pw = blocks::use_direct_pw_conv(backend_name) ? 1 : 0;
  opt.direct_dw = static_cast<uint8_t>(direct_dw2);
  opt.att_context_left = hp.att_context_left;
  opt.att_context_right = hp.att_context_right;
  opt.conv_pad_left = hp.conv_context_left;
  opt.conv_pad_right = hp.conv_context_right;
  opt.conv_norm_kind = hp.conv_norm_type == CONV_LAYER_NORM ? 1 : 0;
  return opt;
}

bool prompt_head(ggml_context* ctx, const Weights& w, const Hparams& hp, int64_t n_sub, int B,
                 EncoderGraph& g, const char* who) {
  ggml_set_output(g.final);
  g.prompt_one_hot_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, n_sub, B, 1);
  if (g.prompt_one_hot_in == nullptr) {
    log_printf(LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", who);
    return false;
  }
  ggml_set_name(g.prompt_one_hot_in, "prompt.one_hot.in");
  ggml_set_input(g.prompt_one_hot_in);
  ggml_tensor* oh = ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, n_sub, B);
  ggml_tensor* cat = ggml_concat(ctx, g.final, oh, 0);
  ggml_tensor* h = ggml_relu(ctx, blocks::linear(ctx, w.prompt_w0, cat, w.prompt_b0));
  g.prompted = blocks::linear(ctx, w.prompt_w2, h, w.prompt_b2);
  ggml_set_name(g.prompted, "enc.prompted");
  g.output = g.prompted;
  return true;
}

void speaker_mask_inputs(ggml_context* ctx, int64_t n, const char* prefix, EncoderGraph& g) {
  g.spk_mask_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, n);
  g.bg_mask_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, n);
  ggml_format_name(g.spk_mask_in, "%sspk_mask.in", prefix);
  ggml_format_name(g.bg_mask_in, "%sbg_mask.in", prefix);
  ggml_set_input(g.spk_mask_in);
  ggml_set_input(g.bg_mask_in);
}

namespace {

// After the stem: the optional x-scaling, the kept frames of a speaker-supervised run and the
// speaker kernels.
ggml_tensor* after_stem(ggml_context* ctx, const Weights& w, const Hparams& hp, int B,
                        const EncoderOptions& options, EncoderGraph& g, ggml_tensor* x) {
  g.pre_encode_out = x;
  const int64_t D = hp.d_model;
  int64_t n_sub = x->ne[1];
  if (hp.xscaling) {
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
    ggml_set_name(x, "enc.pre_encode.xscaled");
  }
  if (B == 1 && options.speaker_supervision && options.kept_frames > 0) {
    g.mt_keep_in = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, options.kept_frames);
    ggml_set_name(g.mt_keep_in, "mt_keep.in");
    ggml_set_input(g.mt_keep_in);
    x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, D, n_sub), g.mt_keep_in);
    ggml_set_name(x, "enc.pre_encode.mt_gathered");
    n_sub = x->ne[1];
  }
  if (hp.spk_kernel_enabled) {
    if (options.speaker_supervision) speaker_mask_inputs(ctx, n_sub, "", g);
    x = inject_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask_in, g.bg_mask_in);
    ggml_set_name(x, "enc.pre_encode.spk_injected");
  }
  return x;
}

// The conformer layers' inputs over n_sub frames beside the position table: the chunked attention
// mask of a limited-context model and the padding masks of a stream's last chunk or of a padded
// batch; and the layer options that read them.
void layer_inputs(ggml_context* ctx, const Hparams& hp, int64_t n_sub, int B, const void* stream_info,
                  bool masks, EncoderGraph& g, blocks::ConformerOptions& opt) {
  if (hp.att_context_style == ATT_CHUNKED_LIMITED ||
      (hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC && stream_info != nullptr)) {
    g.chunked_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_sub, n_sub, 1, 1);
    ggml_set_name(g.chunked_mask_in, "attn.chunked_mask.in");
    ggml_set_input(g.chunked_mask_in);
    dump_keep_tensor(g.chunked_mask_in);
  }
  const auto* info = static_cast<const StreamInfo*>(stream_info);
  if (info != nullptr && !masks && info->valid >= 0 && info->valid < n_sub) {
    g.conv_pad_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_sub, 1, 1, 1);
    ggml_set_name(g.conv_pad_mask_in, "conv.pad_mask.in");
    ggml_set_input(g.conv_pad_mask_in);
  }
  if (masks) {
    g.attn_pad_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_sub, 1, 1, B);
    ggml_set_name(g.attn_pad_mask_in, "attn.pad_mask.in");
    ggml_set_input(g.attn_pad_mask_in);
    g.conv_pad_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_sub, 1, B, 1);
    ggml_set_name(g.conv_pad_mask_in, "conv.pad_mask.batch.in");
    ggml_set_input(g.conv_pad_mask_in);
  }
  // Padded batches add a key mask, which the fused attention path does not take.
  if (g.attn_pad_mask_in != nullptr) opt.use_flash = 0;
  opt.mask_mode = g.chunked_mask_in != nullptr ? 1 : 0;
  opt.attn_mask = g.chunked_mask_in;
  opt.attn_bias = g.attn_pad_mask_in;
  opt.conv_time_mask =
      g.conv_pad_mask_in != nullptr ? ggml_reshape_3d(ctx, g.conv_pad_mask_in, n_sub, 1, B) : nullptr;
  if (g.chunked_mask_in != nullptr) {
    // The chunk mask replaces the banded context of the position scores.
    opt.att_context_left = opt.att_context_right = -1;
  }
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T, int kv_type,
                                 const char* backend_name, const void* stream_info, int B,
                                 EncoderOptions options) {
  EncoderGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               T);
    return g;
  }
  if (B < 2) B = 1;
  if (hp.subsampling_factor != 8) {
    log_printf(LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return g;
  }
  if (hp.fe.num_mels < 1 || hp.fe.num_mels % 8 != 0) {
    log_printf(LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
               hp.fe.num_mels, 8);
    return g;
  }
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, hp.fe.num_mels, 1, B);
  if (g.mel_in == nullptr) {
    log_printf(LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return g;
  }
  ggml_set_name(g.mel_in, "mel.in");
  ggml_set_input(g.mel_in);
  dump_keep_tensor(g.mel_in);
  const bool masks = B >= 2 && options.padding_masks;
  int64_t n_sub = 0;
  blocks::FastConformerStackOptions so;
  so.family = "parakeet";
  so.pre = stem_options(hp);
  so.stem_masks = masks ? &g.valid_masks : nullptr;
  so.layer = layer_base(hp, kv_type, backend_name);
  so.n_layers = hp.n_layers;
  so.keep_blocks = false;
  so.keep_first_stages = true;
  so.keeper = dump_keep_tensor;
  so.after_stem = [&](ggml_tensor* x) {
    x = after_stem(ctx, w, hp, B, options, g, x);
    n_sub = x->ne[1];
    return x;
  };
  so.table_rows = [&](int64_t n) {
    return pos_table_rows(hp, static_cast<int32_t>(n), stream_info != nullptr);
  };
  so.layer_inputs = [&](int64_t n, blocks::ConformerOptions& opt) {
    layer_inputs(ctx, hp, n, B, stream_info, masks, g, opt);
    return true;
  };
  g.mid_index = hp.n_layers / 2;
  g.last_index = hp.n_layers - 1;
  so.on_layer = [&](int i, ggml_tensor* x) {
    if (i == g.mid_index) g.mid_out = x;
    if (i == g.last_index) g.last_out = x;
    if (i == g.mid_index || i == g.last_index) dump_keep_tensor(x);
  };
  const blocks::FastConformerStack st = blocks::fastconformer_stack(ctx, g.mel_in, w.pre, w.layers, so);
  if (st.failed == blocks::FastConformerStack::stem) {
    g.mel_in = nullptr;
    log_printf(LOG_ERROR, "parakeet encoder: the subsampling graph cannot be built");
    return g;
  }
  g.pos_emb_in = st.pos_in;
  g.after_ff1 = st.first_stages[0];
  g.after_attn = st.first_stages[1];
  g.after_conv = st.first_stages[2];
  g.after_ff2 = st.first_stages[3];
  g.out = st.first_stages[4];
  if (st.out == nullptr) {
    log_printf(LOG_ERROR, "parakeet encoder: a conformer block cannot be built");
    g.output = nullptr;
    return g;
  }
  ggml_tensor* x = st.out;
  g.final = x;
  ggml_set_name(x, "enc.final");
  dump_keep_tensor(x);
  g.output = x;
  if (hp.prompt_enabled && !prompt_head(ctx, w, hp, n_sub, B, g, "parakeet encoder")) {
    g.output = nullptr;
    return g;
  }
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  if (hp.prompt_enabled) ggml_build_forward_expand(g.graph, g.final);
  return g;
}

}  // namespace transcribe::fastconformer
