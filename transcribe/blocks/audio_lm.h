// Pieces shared by the audio-language-model families: the splice of encoded audio into the embedded
// prompt (text rows before the audio, the audio rows, text rows after it) and the greedy choice of
// one token from host logits.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace transcribe::blocks::audio_lm {

// emb [H, T] holds the embedded prompt, audio [H, n_audio] the audio rows that replace the
// placeholder rows n_prefix .. n_prefix + n_audio - 1; n_suffix rows follow. Null on a shape that
// does not fit.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int n_prefix,
                          int n_suffix);

// Index of the largest value; a later value must be strictly greater to win, so ties go to the
// lowest index. 0 for an empty list.
int32_t argmax_first(const float* values, int64_t n);

}  // namespace transcribe::blocks::audio_lm
