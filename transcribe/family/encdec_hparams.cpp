// Reads and checks the sizes the FastConformer encoder-decoder families share.
#include "family/encdec_hparams.h"

#include "core/gguf_meta.h"
#include "transcribe.h"

namespace transcribe::family {

int read_encdec_sizes(const gguf_context* g, const EncDecKeys& keys, EncDecHparams& hp) {
  int rc = TRANSCRIBE_OK;
  const auto u32 = [&](const std::string& prefix, const char* name, int32_t& out) {
    if (rc == TRANSCRIBE_OK) rc = gguf_require_u32_as_int(g, (prefix + name).c_str(), keys.family, out);
  };
  const std::string& e = keys.encoder;
  const std::string& d = keys.decoder;
  u32(e, "n_layers", hp.enc_n_layers);
  u32(e, "d_model", hp.enc_d_model);
  u32(e, "n_heads", hp.enc_n_heads);
  u32(e, "d_ff", hp.enc_d_ff);
  u32(e, "conv_kernel", hp.conv_kernel);
  u32(e, "subsampling_factor", hp.subsampling_factor);
  u32(e, "subsampling_channels", hp.subsampling_channels);
  u32(e, "pos_emb_max_len", hp.pos_emb_max_len);
  if (rc == TRANSCRIBE_OK)
    rc = gguf_opt_bool(g, (e + "use_bias").c_str(), keys.family, keys.enc_use_bias, hp.enc_use_bias);
  u32(d, "n_layers", hp.dec_n_layers);
  u32(d, keys.dec_width, hp.dec_d_model);
  u32(d, "n_heads", hp.dec_n_heads);
  u32(d, keys.dec_ff, hp.dec_d_ff);
  u32(d, keys.dec_positions, hp.max_position);
  if (rc == TRANSCRIBE_OK)
    rc = gguf_require_string(g, (d + "activation").c_str(), keys.family, hp.activation);
  return rc;
}

int check_encdec_sizes(const char* family, const EncDecHparams& hp, const EncDecLimits& limits) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 ||
      hp.conv_kernel < 1 || hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return gguf_load_failure("%s: encoder hparams must be positive", family);
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return gguf_load_failure("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, hp.enc_d_model,
                             hp.enc_n_heads);
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 ||
      hp.max_position < 1)
    return gguf_load_failure("%s: decoder hparams must be positive", family);
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return gguf_load_failure("%s: decoder %s (%d) not divisible by n_heads (%d)", family,
                             limits.dec_width_word, hp.dec_d_model, hp.dec_n_heads);
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
    return gguf_load_failure(
        "%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", family,
        hp.activation.c_str());
  // A zero-sized transform or window would make the front end divide by zero or read nothing.
  const FrontendKeys& fe = hp.fe;
  if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
    return gguf_load_failure("%s: frontend dimensions must be positive", family);
  if (fe.win_length > fe.n_fft)
    return gguf_load_failure("%s: frontend win_length (%d) > n_fft (%d)", family, fe.win_length, fe.n_fft);
  if (fe.type != "mel")
    return gguf_load_failure("%s: unsupported frontend type \"%s\" (only \"mel\")", family, fe.type.c_str());
  if (fe.window != "hann")
    return gguf_load_failure("%s: unsupported frontend window \"%s\" (only \"hann\")", family,
                             fe.window.c_str());
  if (fe.normalize != "per_feature")
    return gguf_load_failure("%s: unsupported frontend normalize \"%s\" (only \"per_feature\")", family,
                             fe.normalize.c_str());
  if ((fe.n_fft & (fe.n_fft - 1)) != 0)
    return gguf_load_failure("%s: frontend n_fft (%d) must be a power of 2", family, fe.n_fft);
  if (fe.pad_mode != "reflect" && fe.pad_mode != "constant")
    return gguf_load_failure("%s: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\")",
                             family, fe.pad_mode.c_str());
  if (fe.n_fft > limits.max_fft)
    return gguf_load_failure("%s: frontend n_fft (%d) is larger than %d", family, fe.n_fft, limits.max_fft);
  if (fe.num_mels > limits.max_mels)
    return gguf_load_failure("%s: frontend num_mels (%d) is larger than %d", family, fe.num_mels,
                             limits.max_mels);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::family
