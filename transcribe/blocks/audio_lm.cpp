// The audio splice and the host argmax of the audio-language-model families.
#include "blocks/audio_lm.h"

namespace transcribe::blocks::audio_lm {

ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int n_prefix,
                          int n_suffix) {
  if (emb == nullptr || audio == nullptr || n_prefix < 0 || n_suffix < 0 || emb->ne[0] != audio->ne[0] ||
      emb->ne[1] < static_cast<int64_t>(n_prefix) + audio->ne[1] + n_suffix)
    return nullptr;
  const int64_t H = emb->ne[0];
  ggml_tensor* x = audio;
  if (n_prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, emb, H, n_prefix, emb->nb[1], 0), x, 1);
  if (x != nullptr && n_suffix > 0) {
    const size_t first = static_cast<size_t>(n_prefix + audio->ne[1]) * emb->nb[1];
    x = ggml_concat(ctx, x, ggml_view_2d(ctx, emb, H, n_suffix, emb->nb[1], first), 1);
  }
  return x;
}

int32_t argmax_first(const float* values, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (values[i] > values[best]) best = i;
  return static_cast<int32_t>(best);
}

}  // namespace transcribe::blocks::audio_lm
