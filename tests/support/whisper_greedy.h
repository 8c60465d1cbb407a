// One greedy attempt in English over a session's samples, with no fallback to higher temperatures:
// how the Whisper tests and bench decode when they compare one run with another.
#pragma once

#include "transcribe.h"
#include "transcribe_whisper.h"

inline int run_whisper_greedy(transcribe_session* session, const float* samples, int n) {
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  return transcribe_run(session, samples, n, &rp);
}
