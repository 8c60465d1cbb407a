// Loading a GigaAM model: the stt.gigaam.* and stt.frontend.* keys with their checks, the weight
// tensors by name and shape, the float copies of the head for the host decoders and the log-mel
// front end from the model's window and filter bank. Also the operations table and session set-up.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gguf.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "family/model_load.h"
#include "family/session_open.h"
#include "gigaam.h"

namespace transcribe::gigaam {

namespace {

constexpr const char* kFamily = "gigaam";

int req_u32(const gguf_context* g, const char* key, int32_t& out) {
  return gguf_require_u32_as_int(g, key, kFamily, out);
}

}  // namespace

GigaamModel::~GigaamModel() {
  free_tensor_store(weights_ctx, weights_buffer);
  free_backend_choice(backends);
  primary_backend = nullptr;
}

void set_load_defaults(GigaamModel& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.translate = false;
  m.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.features |= uint64_t{1} << 3;
}

int read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int rc = TRANSCRIBE_OK;
#define REQ_U32(field, key) \
  if ((rc = req_u32(g, key, hp.field)) != TRANSCRIBE_OK) return rc
#define REQ_STR(field, key) \
  if ((rc = gguf_require_string(g, key, kFamily, hp.field)) != TRANSCRIBE_OK) return rc
#define REQ_F32(field, key) \
  if ((rc = gguf_require_f32(g, key, kFamily, hp.field)) != TRANSCRIBE_OK) return rc
  std::string head;
  if ((rc = gguf_require_string(g, "stt.gigaam.head_kind", kFamily, head)) != TRANSCRIBE_OK) return rc;
  if (head == "rnnt")
    hp.head_kind = HEAD_RNNT;
  else if (head == "ctc")
    hp.head_kind = HEAD_CTC;
  else
    return gguf_load_failure("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
  REQ_U32(n_layers, "stt.gigaam.encoder.n_layers");
  REQ_U32(d_model, "stt.gigaam.encoder.d_model");
  REQ_U32(n_heads, "stt.gigaam.encoder.n_heads");
  REQ_U32(d_ff, "stt.gigaam.encoder.d_ff");
  REQ_U32(conv_kernel, "stt.gigaam.encoder.conv_kernel");
  REQ_U32(subsampling_factor, "stt.gigaam.encoder.subsampling_factor");
  REQ_U32(subs_kernel_size, "stt.gigaam.encoder.subs_kernel_size");
  REQ_U32(pos_emb_max_len, "stt.gigaam.encoder.pos_emb_max_len");
  REQ_U32(feat_in, "stt.gigaam.encoder.feat_in");
  REQ_STR(self_attention_model, "stt.gigaam.encoder.self_attention_model");
  REQ_STR(conv_norm_type, "stt.gigaam.encoder.conv_norm_type");
  if (hp.n_heads < 1 || hp.d_model < 1 || hp.d_model % hp.n_heads != 0)
    return gguf_load_failure("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model,
                             hp.n_heads);
  if (hp.self_attention_model != "rotary")
    return gguf_load_failure("gigaam: unsupported self_attention_model=%s (expected rotary)",
                             hp.self_attention_model.c_str());
  if (hp.conv_norm_type != "layer_norm")
    return gguf_load_failure("gigaam: unsupported conv_norm_type=%s (expected layer_norm)",
                             hp.conv_norm_type.c_str());
  if (hp.head_kind == HEAD_CTC) {
    REQ_U32(ctc_feat_in, "stt.gigaam.head.feat_in");
    REQ_U32(ctc_num_classes, "stt.gigaam.head.num_classes");
    if (hp.ctc_feat_in != hp.d_model)
      return gguf_load_failure("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.ctc_feat_in,
                               hp.d_model);
  } else {
    REQ_U32(pred_hidden, "stt.gigaam.predictor.hidden");
    REQ_U32(pred_n_layers, "stt.gigaam.predictor.n_layers");
    REQ_U32(pred_vocab, "stt.gigaam.predictor.vocab");
    REQ_U32(joint_hidden, "stt.gigaam.joint.hidden");
    REQ_U32(joint_n_classes, "stt.gigaam.joint.num_classes");
    REQ_STR(joint_activation, "stt.gigaam.joint.activation");
    if (hp.pred_vocab != hp.joint_n_classes)
      return gguf_load_failure("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab,
                               hp.joint_n_classes);
  }
  {
    // Uncentred frames unless the file says otherwise, and the filter bank's norm required.
    HparamReader r(g, kFamily);
    read_frontend_framing(r, hp.fe);
    read_frontend_band(r, hp.fe);
    read_frontend(r, hp.fe, {optional_key(FrontendKey::center, false), required_key(FrontendKey::mel_norm)});
    if (!r.ok()) return r.status();
  }
  REQ_F32(log_clamp_min, "stt.frontend.log_clamp_min");
  REQ_F32(log_clamp_max, "stt.frontend.log_clamp_max");
#undef REQ_U32
#undef REQ_STR
#undef REQ_F32

  // Geometry the graph and the decoders rely on; a file that breaks it would abort the process
  // in the tensor engine or read outside the host copies, so it is refused here.
  if (hp.n_layers < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0)
    return gguf_load_failure(
        "gigaam: encoder hparams invalid (n_layers=%d d_ff=%d conv_kernel=%d \u2014 at least one layer, a "
        "positive odd kernel)",
        hp.n_layers, hp.d_ff, hp.conv_kernel);
  if ((hp.d_model / hp.n_heads) % 2 != 0)
    return gguf_load_failure("gigaam: rotary attention needs an even head size (d_model=%d, n_heads=%d)",
                             hp.d_model, hp.n_heads);
  if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0)
    return gguf_load_failure("gigaam: subs_kernel_size (%d) must be positive and odd", hp.subs_kernel_size);
  if (hp.feat_in != hp.fe.num_mels)
    return gguf_load_failure("gigaam: encoder feat_in (%d) != frontend num_mels (%d)", hp.feat_in,
                             hp.fe.num_mels);
  if (hp.fe.num_mels < 1 || hp.fe.sample_rate < 1 || hp.fe.n_fft < 1 || hp.fe.win_length < 1 ||
      hp.fe.hop_length < 1 || hp.fe.win_length > hp.fe.n_fft)
    return gguf_load_failure(
        "gigaam: frontend sizes invalid (num_mels=%d sample_rate=%d n_fft=%d win_length=%d hop_length=%d "
        "\u2014 all positive, win_length <= n_fft)",
        hp.fe.num_mels, hp.fe.sample_rate, hp.fe.n_fft, hp.fe.win_length, hp.fe.hop_length);
  if (hp.head_kind == HEAD_CTC) {
    if (hp.ctc_num_classes < 1)
      return gguf_load_failure("gigaam: ctc head.num_classes (%d) must be positive", hp.ctc_num_classes);
  } else {
    if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.joint_hidden < 1 || hp.joint_n_classes < 1)
      return gguf_load_failure(
          "gigaam: transducer sizes invalid (predictor hidden=%d n_layers=%d, joint hidden=%d "
          "num_classes=%d \u2014 all must be positive)",
          hp.pred_hidden, hp.pred_n_layers, hp.joint_hidden, hp.joint_n_classes);
    if (hp.joint_activation != "relu")
      return gguf_load_failure("gigaam: unsupported joint.activation=%s (expected relu)",
                               hp.joint_activation.c_str());
  }
  return TRANSCRIBE_OK;
}

int bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t D = hp.d_model, F = hp.d_ff, K = hp.subs_kernel_size, CK = hp.conv_kernel;
  WeightBinder get{ctx, kFamily};
  get(w.mel_filterbank, "frontend.mel_filterbank", WeightKind::f32, {hp.fe.n_fft / 2 + 1, hp.fe.num_mels});
  get(w.window, "frontend.window", WeightKind::f32, {hp.fe.win_length});
  get(w.pre_conv0_w, "enc.pre_encode.conv.0.weight", WeightKind::f32_or_f16, {K, hp.feat_in, D});
  get(w.pre_conv0_b, "enc.pre_encode.conv.0.bias", WeightKind::f32, {D});
  get(w.pre_conv2_w, "enc.pre_encode.conv.2.weight", WeightKind::f32_or_f16, {K, D, D});
  get(w.pre_conv2_b, "enc.pre_encode.conv.2.bias", WeightKind::f32, {D});
  // The lists grow only as their tensors are found: a file that claims billions of layers is
  // refused at its first missing tensor instead of reserving memory for all of them.
  w.layers.clear();
  char name[128];
  for (int32_t i = 0; i < hp.n_layers && get.ok; ++i) {
    blocks::ConformerLayerWeights& L = w.layers.emplace_back();
    const auto n = [&](const char* suffix) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
      return std::string(name);
    };
    get(L.ff1_norm_w, n("norm_ff1.weight"), WeightKind::f32, {D});
    get(L.ff1_norm_b, n("norm_ff1.bias"), WeightKind::f32, {D});
    get(L.ff1_w1, n("ff1.linear1.weight"), WeightKind::any, {D, F});
    get(L.ff1_b1, n("ff1.linear1.bias"), WeightKind::f32, {F});
    get(L.ff1_w2, n("ff1.linear2.weight"), WeightKind::any, {F, D});
    get(L.ff1_b2, n("ff1.linear2.bias"), WeightKind::f32, {D});
    get(L.conv_norm_w, n("norm_conv.weight"), WeightKind::f32, {D});
    get(L.conv_norm_b, n("norm_conv.bias"), WeightKind::f32, {D});
    get(L.pw1_w, n("conv.pointwise1.weight"), WeightKind::f32_or_f16, {1, D, 2 * D});
    get(L.pw1_b, n("conv.pointwise1.bias"), WeightKind::f32, {2 * D});
    get(L.dw_w, n("conv.depthwise.weight"), WeightKind::f32_or_f16, {CK, 1, D});
    get(L.dw_b, n("conv.depthwise.bias"), WeightKind::f32, {D});
    get(L.conv_ln_w, n("conv.ln.weight"), WeightKind::f32, {D});
    get(L.conv_ln_b, n("conv.ln.bias"), WeightKind::f32, {D});
    get(L.pw2_w, n("conv.pointwise2.weight"), WeightKind::f32_or_f16, {1, D, D});
    get(L.pw2_b, n("conv.pointwise2.bias"), WeightKind::f32, {D});
    get(L.attn_norm_w, n("norm_attn.weight"), WeightKind::f32, {D});
    get(L.attn_norm_b, n("norm_attn.bias"), WeightKind::f32, {D});
    get(L.wq, n("attn.linear_q.weight"), WeightKind::any, {D, D});
    get(L.bq, n("attn.linear_q.bias"), WeightKind::f32, {D});
    get(L.wk, n("attn.linear_k.weight"), WeightKind::any, {D, D});
    get(L.bk, n("attn.linear_k.bias"), WeightKind::f32, {D});
    get(L.wv, n("attn.linear_v.weight"), WeightKind::any, {D, D});
    get(L.bv, n("attn.linear_v.bias"), WeightKind::f32, {D});
    get(L.wout, n("attn.linear_out.weight"), WeightKind::any, {D, D});
    get(L.bout, n("attn.linear_out.bias"), WeightKind::f32, {D});
    get(L.ff2_norm_w, n("norm_ff2.weight"), WeightKind::f32, {D});
    get(L.ff2_norm_b, n("norm_ff2.bias"), WeightKind::f32, {D});
    get(L.ff2_w1, n("ff2.linear1.weight"), WeightKind::any, {D, F});
    get(L.ff2_b1, n("ff2.linear1.bias"), WeightKind::f32, {F});
    get(L.ff2_w2, n("ff2.linear2.weight"), WeightKind::any, {F, D});
    get(L.ff2_b2, n("ff2.linear2.bias"), WeightKind::f32, {D});
    get(L.out_norm_w, n("norm_out.weight"), WeightKind::f32, {D});
    get(L.out_norm_b, n("norm_out.bias"), WeightKind::f32, {D});
  }
  if (hp.head_kind == HEAD_CTC) {
    get(w.ctc_w, "head.ctc.weight", WeightKind::f32_or_f16, {1, D, hp.ctc_num_classes});
    get(w.ctc_b, "head.ctc.bias", WeightKind::f32, {hp.ctc_num_classes});
  } else {
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden;
    get(w.pred_embed, "pred.embed.weight", WeightKind::any, {H, hp.pred_vocab});
    w.pred_lstm.clear();
    for (int32_t i = 0; i < hp.pred_n_layers && get.ok; ++i) {
      LstmLayer& L = w.pred_lstm.emplace_back();
      std::snprintf(name, sizeof name, "pred.lstm.%d.Wx", i);
      get(L.wx, name, WeightKind::any, {H, 4 * H});
      std::snprintf(name, sizeof name, "pred.lstm.%d.Wh", i);
      get(L.wh, name, WeightKind::any, {H, 4 * H});
      std::snprintf(name, sizeof name, "pred.lstm.%d.bias", i);
      get(L.bias, name, WeightKind::f32, {4 * H});
    }
    get(w.joint_enc_w, "joint.enc.weight", WeightKind::any, {D, J});
    get(w.joint_enc_b, "joint.enc.bias", WeightKind::f32, {J});
    get(w.joint_pred_w, "joint.pred.weight", WeightKind::any, {H, J});
    get(w.joint_pred_b, "joint.pred.bias", WeightKind::f32, {J});
    get(w.joint_out_w, "joint.out.weight", WeightKind::any, {J, hp.joint_n_classes});
    get(w.joint_out_b, "joint.out.bias", WeightKind::f32, {hp.joint_n_classes});
  }
  return get.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

void tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out) {
  out.clear();
  if (t == nullptr) return;
  const int64_t n = ggml_nelements(t);
  if (t->type == GGML_TYPE_F32) {
    out.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
               ggml_type_name(t->type));
    return;
  }
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  out.resize(static_cast<size_t>(n));
  traits->to_float(raw.data(), out.data(), n);
}

int copy_head_to_host(const Weights& w, const Hparams& hp, HostHead& h) {
  if (hp.head_kind == HEAD_CTC) {
    tensor_to_host_f32(w.ctc_w, h.ctc_w);
    tensor_to_host_f32(w.ctc_b, h.ctc_b);
    return TRANSCRIBE_OK;
  }
  tensor_to_host_f32(w.pred_embed, h.embed);
  const size_t L = w.pred_lstm.size();
  h.wx.assign(L, {});
  h.wh.assign(L, {});
  h.bias.assign(L, {});
  for (size_t i = 0; i < L; ++i) {
    tensor_to_host_f32(w.pred_lstm[i].wx, h.wx[i]);
    tensor_to_host_f32(w.pred_lstm[i].wh, h.wh[i]);
    tensor_to_host_f32(w.pred_lstm[i].bias, h.bias[i]);
  }
  tensor_to_host_f32(w.joint_enc_w, h.joint_enc_w);
  tensor_to_host_f32(w.joint_enc_b, h.joint_enc_b);
  tensor_to_host_f32(w.joint_pred_w, h.joint_pred_w);
  tensor_to_host_f32(w.joint_pred_b, h.joint_pred_b);
  tensor_to_host_f32(w.joint_out_w, h.joint_out_w);
  tensor_to_host_f32(w.joint_out_b, h.joint_out_b);
  return TRANSCRIBE_OK;
}

namespace {

// Every host copy the decoders read must be whole; a conversion that failed leaves one empty.
bool host_head_complete(const HostHead& h, const Hparams& hp) {
  const auto sz = [](int64_t a, int64_t b = 1) { return static_cast<size_t>(a * b); };
  if (hp.head_kind == HEAD_CTC)
    return h.ctc_w.size() == sz(hp.d_model, hp.ctc_num_classes) && h.ctc_b.size() == sz(hp.ctc_num_classes);
  const int64_t H = hp.pred_hidden, J = hp.joint_hidden;
  bool ok = h.embed.size() == sz(hp.pred_vocab, H) && h.wx.size() == static_cast<size_t>(hp.pred_n_layers);
  for (size_t i = 0; ok && i < h.wx.size(); ++i)
    ok = h.wx[i].size() == sz(4 * H, H) && h.wh[i].size() == sz(4 * H, H) && h.bias[i].size() == sz(4 * H);
  return ok && h.joint_enc_w.size() == sz(J, hp.d_model) && h.joint_enc_b.size() == sz(J) &&
         h.joint_pred_w.size() == sz(J, H) && h.joint_pred_b.size() == sz(J) &&
         h.joint_out_w.size() == sz(hp.joint_n_classes, J) && h.joint_out_b.size() == sz(hp.joint_n_classes);
}

}  // namespace

int load_model(const ModelFile& file, const transcribe_model_load_params& params, transcribe_model** out) {
  if (out == nullptr || file.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  std::unique_ptr<GigaamModel> m(new GigaamModel());
  int rc = open_family_load(
      file, &kGigaamOps, "gigaam-v3-e2e-rnnt", *m, m->tok,
      [&] {
        set_load_defaults(*m);
        set_language_list(*m, {});
      },
      kFamily);
  if (rc != TRANSCRIBE_OK) return rc;
  if ((rc = read_hparams(file.gguf, m->hparams)) != TRANSCRIBE_OK) return rc;
  const Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = kMaxAudioMs;

  rc = load_family_weights(file.path, params, kFamily, *m, m->weights_ctx, m->weights_buffer, m->backends,
                           [&](ggml_context* c) { return bind_tensors(c, hp, m->weights); });
  if (rc != TRANSCRIBE_OK) return rc;

  copy_head_to_host(m->weights, hp, m->host_head);
  if (!host_head_complete(m->host_head, hp))
    return gguf_load_failure("gigaam: the decoder head could not be converted to floats");
  m->log_mel.init(hp, m->weights);

  m->load_time_us = ggml_time_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

int session_init(transcribe_model* model, const transcribe_session_params& params, transcribe_session** out) {
  return family::open_session<GigaamSession, GigaamModel>(
      model, params, kGigaamOps, out, [](GigaamSession&, const GigaamModel&) { return TRANSCRIBE_OK; });
}

const FamilyOps kGigaamOps = {
    "gigaam", &load_model, &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,  nullptr,     nullptr,       nullptr, nullptr,    nullptr,
};

void register_family(Registry& registry) {
  registry.add(&kGigaamOps);
}

}  // namespace transcribe::gigaam
