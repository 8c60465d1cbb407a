// The canary encoder graph (8x subsampling, conformer blocks through the shared conformer blocks,
// the optional projection to the decoder width) and the binding of the decoder to the shared
// encoder-decoder blocks.
#include <ggml.h>

#include <cstdio>
#include <cstring>

#include "blocks/graph_util.h"
#include "canary.h"
#include "core/dump.h"
#include "core/log.h"

namespace transcribe::canary {

using blocks::kept;

int32_t encoder_frames(int32_t n, int32_t f) {
  if (n <= 0 || f <= 0) return 0;
  if (f == 1) return n;
  if ((f & (f - 1)) == 0) {
    int k = 0;
    while ((1 << k) < f) ++k;
    return ((n - 1) >> k) + 1;
  }
  return n / f;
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

int32_t session_n_ctx(const Hparams& hp, int32_t requested, int32_t n_prompt) {
  int32_t n_ctx = requested >= 1 && requested <= hp.max_position ? requested : hp.max_position;
  // A cache smaller than the prompt would have the prompt written past its end.
  if (n_ctx < n_prompt) n_ctx = n_prompt <= hp.max_position ? n_prompt : 0;
  return n_ctx;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T, int kv_cast,
                                 bool flash, const char* backend_name) {
  EncoderGraph g;
  const bool direct_pw = blocks::use_direct_pw_conv(backend_name);
  const int direct_dw = blocks::env_override("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", 1);
  if (ctx == nullptr || T < 1) {
    log_printf(LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               T);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.fe.num_mels != 128) {
    log_printf(
        LOG_ERROR,
        "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
        hp.subsampling_factor, hp.fe.num_mels);
    return g;
  }
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 128, 1, 1);
  if (mel == nullptr) return g;
  ggml_set_name(mel, "mel.in");
  ggml_set_input(mel);
  dump_keep_tensor(mel);

  blocks::FastConformerStackOptions so;
  so.family = kFamily;
  so.pre.flags[2] = static_cast<uint8_t>(direct_dw);
  so.layer.n_embd = static_cast<int32_t>(hp.enc_d_model);
  so.layer.n_head = hp.enc_n_heads;
  so.layer.conv_kernel = hp.conv_kernel;
  so.layer.flash_kv_type = kv_cast;
  so.layer.use_flash = flash ? 1 : 0;
  so.layer.direct_pw = direct_pw ? 1 : 0;
  so.layer.direct_dw = 0;
  so.mid = static_cast<int>(w.enc.size()) / 2;
  so.keeper = dump_keep_tensor;
  const blocks::FastConformerStack st = blocks::fastconformer_stack(ctx, mel, w.pre, w.enc, so);
  if (st.failed == blocks::FastConformerStack::stem)
    log_printf(LOG_ERROR, "canary encoder: the subsampling graph cannot be built");
  if (st.failed == blocks::FastConformerStack::layer)
    log_printf(LOG_ERROR, "canary encoder: a conformer block cannot be built");
  if (st.out == nullptr) return EncoderGraph{};
  g.pre_encode = st.pre_encode;
  g.pos_in = st.pos_in;
  g.block0 = st.block0;
  g.block_mid = st.block_mid;
  g.block_last = st.block_last;
  const int64_t E = hp.enc_d_model;
  const int64_t t_enc = st.pre_encode->ne[1];
  ggml_tensor* x = st.out;
  g.native = kept(ggml_reshape_2d(ctx, x, E, t_enc), "enc.native", dump_keep_tensor);
  ggml_tensor* out = g.native;
  if (hp.encoder_decoder_proj) out = blocks::linear(ctx, w.proj_w, out, w.proj_b);
  if (out == nullptr) return EncoderGraph{};
  g.out = kept(out, "enc.final", dump_keep_tensor);
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(LOG_ERROR, "canary encoder: ggml_new_graph_custom failed");
    g.graph = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  g.mel_in = mel;
  return g;
}

}  // namespace transcribe::canary
