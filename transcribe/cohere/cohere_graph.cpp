// Cohere compute graphs: the encoder (subsampling, conformer blocks, projection to the decoder
// width) and the settings of the shared encoder-decoder transformer the decoder runs on (its
// cross-attention keys and values, prompt graph, one-token and fixed-window step graphs).
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/graph_util.h"
#include "cohere.h"
#include "core/dump.h"
#include "core/log.h"

namespace transcribe::cohere {

using blocks::kept;
using blocks::named;

void fill_pos_table(std::vector<float>& out, std::vector<float>& inv_freq, int d_model, int T) {
  const int half = d_model / 2;
  inv_freq.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k)
    inv_freq[static_cast<size_t>(k)] =
        std::exp(-9.2103405f * static_cast<float>(2 * k) / static_cast<float>(d_model));
  const int rows = 2 * T - 1;
  out.assign(static_cast<size_t>(d_model) * static_cast<size_t>(rows > 0 ? rows : 0), 0.0f);
  for (int j = 0; j < rows; ++j) {
    const float p = static_cast<float>(T - 1 - j);
    float* row = out.data() + static_cast<size_t>(j) * static_cast<size_t>(d_model);
    for (int k = 0; k < half; ++k) {
      row[2 * k] = std::sin(p * inv_freq[static_cast<size_t>(k)]);
      row[2 * k + 1] = std::cos(p * inv_freq[static_cast<size_t>(k)]);
    }
  }
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_mel_frames,
                                 int kv_cast_mode, bool flash, const char* backend_name) {
  EncoderGraph g;
  const bool direct_pw = blocks::use_direct_pw_conv(backend_name);
  const bool gpu_dw = backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr ||
                                                  std::strstr(backend_name, "CUDA") != nullptr);
  const int direct_dw =
      blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", gpu_dw ? 1 : 0);
  if (ctx == nullptr || n_mel_frames <= 0) {
    log_printf(LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.fe.num_mels != 128) {
    log_printf(
        LOG_ERROR,
        "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
        hp.subsampling_factor, hp.fe.num_mels);
    return g;
  }
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, 128, 1, 1);
  if (mel == nullptr) return g;
  named(mel, "mel.in");
  ggml_set_input(mel);
  dump_keep_tensor(mel);

  blocks::FastConformerStackOptions so;
  so.family = kFamily;
  so.pre.flags[2] = static_cast<uint8_t>(direct_dw);
  so.layer.n_embd = static_cast<int32_t>(hp.enc_d_model);
  so.layer.n_head = hp.enc_n_heads;
  so.layer.conv_kernel = hp.conv_kernel;
  so.layer.flash_kv_type = kv_cast_mode;
  so.layer.use_flash = flash ? 1 : 0;
  so.layer.direct_pw = direct_pw ? 1 : 0;
  so.layer.direct_dw = static_cast<uint8_t>(direct_dw);
  so.mid = hp.enc_n_layers / 2 - 1 >= 1 ? hp.enc_n_layers / 2 - 1 : -1;
  so.last_apart = true;
  so.table_always = true;
  so.keeper = dump_keep_tensor;
  const blocks::FastConformerStack st = blocks::fastconformer_stack(ctx, mel, w.pre, w.enc, so);
  if (st.failed == blocks::FastConformerStack::stem)
    log_printf(LOG_ERROR, "cohere encoder: the subsampling graph cannot be built");
  if (st.failed == blocks::FastConformerStack::layer)
    log_printf(LOG_ERROR, "cohere encoder: a conformer block cannot be built");
  if (st.out == nullptr) return EncoderGraph{};
  g.pre_encode = st.pre_encode;
  g.block0 = st.block0;
  g.block_mid = st.block_mid;
  g.block_last = st.block_last;
  const int64_t d = hp.enc_d_model;
  const int64_t T = st.pre_encode->ne[1];
  ggml_tensor* x = st.out;
  ggml_tensor* pos = st.pos_in;
  if (g.block_last == nullptr) g.block_last = g.block0;
  g.final = kept(x, "enc.final", dump_keep_tensor);
  g.proj = kept(blocks::linear(ctx, w.proj_w, ggml_reshape_2d(ctx, x, d, T), w.proj_b), "enc_dec_proj.out",
                dump_keep_tensor);
  if (g.proj == nullptr) return EncoderGraph{};
  ggml_set_output(g.proj);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.proj);
  g.mel_in = mel;
  g.pos_in = pos;
  g.out = g.proj;
  return g;
}

blocks::encdec::Options decoder_options(const Hparams& hp, bool flash) {
  blocks::encdec::Options o;
  o.d_model = hp.dec_d_model;
  o.n_heads = hp.dec_n_heads;
  o.relu = hp.activation == "relu";
  o.flash = flash;
  o.family = kFamily;
  o.keep = &dump_keep_tensor;
  return o;
}

}  // namespace transcribe::cohere
