/* The Whisper family's caller-visible records: the run extension ("WHRN") passed through
 * transcribe_run_params.ext, and the per-window trace of the last run with its getters. */
#ifndef TRANSCRIBE_WHISPER_H
#define TRANSCRIBE_WHISPER_H

#include "transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_WHISPER_RUN_EXT_KIND 0x4E524857u /* "WHRN" in memory order */

enum { TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0, TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1 };

typedef struct transcribe_whisper_run_ext {
  size_t struct_size; /* 80 */
  uint32_t kind;      /* TRANSCRIBE_WHISPER_RUN_EXT_KIND */
  uint32_t reserved;
  const char* initial_prompt;   /* UTF-8 text to condition the decoder on */
  const int32_t* prompt_tokens; /* token ids; take precedence over initial_prompt */
  size_t n_prompt_tokens;
  int32_t prompt_condition; /* TRANSCRIBE_WHISPER_PROMPT_* */
  bool condition_on_prev_tokens;
  int32_t max_prompt_tokens; /* below 1: decoder context / 2 - 1 */
  float temperature;
  float temperature_increment; /* 0 or less: no fallback */
  float compression_ratio_threshold;
  float logprob_threshold;
  float no_speech_threshold;
  uint32_t seed;               /* 0: drawn from the system's random device */
  float max_initial_timestamp; /* seconds; negative, infinite or NaN: no limit */
} transcribe_whisper_run_ext;

typedef struct transcribe_whisper_chunk_trace {
  size_t struct_size; /* 48 */
  int64_t start_ms;
  int64_t end_ms;
  float temperature;
  float compression_ratio;
  float avg_logprob;
  float no_speech_prob;
  bool skipped;
  int32_t fallback_index;
} transcribe_whisper_chunk_trace;

TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace);

/* The windows of the last run of a Whisper session (0 for any other session). */
TRANSCRIBE_API int transcribe_whisper_n_chunk_traces(const transcribe_session* session);
/* 0, or 1 for a bad index or a session of another family, 14 when out->struct_size is below 48. */
TRANSCRIBE_API int transcribe_whisper_get_chunk_trace(const transcribe_session* session, int index,
                                                      transcribe_whisper_chunk_trace* out);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_WHISPER_H */
