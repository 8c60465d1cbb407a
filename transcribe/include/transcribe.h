/* The speech library's C interface: load a model, open sessions on it, transcribe whole buffers or
 * streams, and read text, segments, words, tokens and timings back. Every caller-owned record starts
 * with `struct_size`; fill it with its `_init` function first. Every operation answers a status
 * code (see transcribe_status) and no C++ exception ever leaves the library. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TRANSCRIBE_API __declspec(dllexport)
#else
#define TRANSCRIBE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
/* A device of the tensor engine's registry, as handed out by transcribe_device_get. */
typedef struct transcribe_device transcribe_device;

typedef enum transcribe_status {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF_LOAD = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15, /* reserved, never returned */
  TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16, /* reserved, never returned */
  TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,
  TRANSCRIBE_ERR_TRUNCATED = 18
} transcribe_status;

typedef enum transcribe_backend_request {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6
} transcribe_backend_request;

/* Timestamp granularities (run params `timestamps`, capabilities `timestamp_kind`). */
enum {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_AUTO = 1,
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

/* Feature bits for transcribe_model_supports. Bits 1 to 3 are family-defined. */
enum {
  TRANSCRIBE_FEATURE_INITIAL_PROMPT = 0,
  TRANSCRIBE_FEATURE_PNC = 4,
  TRANSCRIBE_FEATURE_ITN = 5,
  TRANSCRIBE_FEATURE_DIARIZATION = 6
};

/* Four ASCII letters, the first in the lowest byte, so the bytes in memory read as the tag. */
#define TRANSCRIBE_KIND(a, b, c, d)                                                          \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

typedef struct transcribe_ext_header {
  size_t struct_size;
  uint32_t kind;
  uint32_t reserved;
} transcribe_ext_header;

typedef struct transcribe_model_load_params {
  size_t struct_size;
  uint32_t backend;                /* a transcribe_backend_request */
  const transcribe_device* device; /* or NULL to choose by `backend` */
} transcribe_model_load_params;

typedef struct transcribe_session_params {
  size_t struct_size;
  int32_t n_threads;   /* 0 = automatic */
  uint32_t flash_attn; /* 0 family default, 1 off, 2 on */
  int32_t n_ctx;       /* 0 = family default */
} transcribe_session_params;

typedef struct transcribe_run_params {
  size_t struct_size;
  uint32_t task;       /* 0 transcribe, 1 translate */
  uint32_t timestamps; /* TRANSCRIBE_TIMESTAMPS_* */
  uint32_t pnc;        /* 0 model default, 1 off, 2 on */
  uint32_t itn;
  uint32_t diarize;
  const char* language;
  const char* target_language;
  uint8_t keep_special_tokens;
  const transcribe_ext_header* ext;
  int32_t n_verify_tokens; /* -1 = family default */
} transcribe_run_params;

typedef struct transcribe_stream_params {
  size_t struct_size;
  const transcribe_ext_header* ext;
  uint32_t commit_mode; /* 1 commits only at finalize; 0 and 2 commit automatically */
  uint32_t agreement;   /* 0..32, 0 meaning 3 */
} transcribe_stream_params;

typedef struct transcribe_capabilities {
  size_t struct_size;
  uint32_t sample_rate;
  int32_t n_languages;
  const char* const* languages;
  uint32_t timestamp_kind;
  bool lang_detect;
  bool translate;
  bool streaming;
  bool realtime;
  int64_t max_audio_ms;
  int32_t n_translation_targets;
  const char* const* translation_targets;
} transcribe_capabilities;

typedef struct transcribe_timings {
  size_t struct_size;
  float load_ms;
  float mel_ms;
  float encode_ms;
  float decode_ms;
} transcribe_timings;

typedef struct transcribe_segment {
  size_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char* text;
  int32_t speaker; /* 0 when not attributed */
} transcribe_segment;

typedef struct transcribe_word {
  size_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t segment;
  int32_t first_token;
  int32_t n_tokens;
  int32_t reserved;
  const char* text;
} transcribe_word;

typedef struct transcribe_token {
  size_t struct_size;
  int32_t id;
  float p;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t segment;
  int32_t word;
  const char* text;
} transcribe_token;

typedef struct transcribe_speaker_segment {
  size_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t speaker;
  float confidence; /* NaN when the family gives none */
} transcribe_speaker_segment;

typedef struct transcribe_stream_update {
  size_t struct_size;
  bool changed;
  bool final;
  int32_t revision;
  int64_t received_ms;
  int64_t processed_ms;
  int64_t lag_ms;
  bool committed_changed;
  bool pending_changed;
} transcribe_stream_update;

typedef struct transcribe_stream_text {
  size_t struct_size;
  const char* text;
  size_t text_len;
  const char* committed;
  size_t committed_len;
  const char* pending;
  size_t pending_len;
  size_t stable_len;
} transcribe_stream_text;

typedef struct transcribe_device_info {
  size_t struct_size;
  const char* name;
  const char* description;
  const char* backend;
  const char* device_id;
  size_t memory_total;
  size_t memory_free;
  int32_t type; /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
} transcribe_device_info;

/* The sortformer family's run extension ("SFST"). */
typedef struct transcribe_sortformer_stream_ext {
  transcribe_ext_header header;
  uint32_t family_fields[2];
} transcribe_sortformer_stream_ext;

typedef void (*transcribe_log_callback)(int level, const char* text, void* user_data);
/* Answers non-zero to stop the running operation (status 13). */
typedef int (*transcribe_abort_callback)(void* user_data);

/* Version, status texts, logging */
TRANSCRIBE_API const char* transcribe_version(void);
TRANSCRIBE_API const char* transcribe_status_string(int status);
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* The model architectures the library knows (GGUF "general.architecture" values), in its fixed
 * search order, whether or not their family is built into this copy. The name of index 0 to
 * count - 1 stays valid for the life of the process; any other index gives NULL. */
TRANSCRIBE_API int transcribe_architecture_count(void);
TRANSCRIBE_API const char* transcribe_architecture_name(int index);

/* Initialisers: write struct_size and the defaults. NULL is ignored. */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* p);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* p);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* p);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* p);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* p);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* p);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* p);
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* p);

/* 0 for a null extension or a valid one; 14 for a short record; 1 for another kind. */
TRANSCRIBE_API int transcribe_ext_check(const transcribe_ext_header* ext, uint32_t kind, size_t min_size);

/* Backends and devices */
TRANSCRIBE_API int transcribe_init_backends_default(void);
TRANSCRIBE_API size_t transcribe_device_count(void);
TRANSCRIBE_API const transcribe_device* transcribe_device_get(int index);
TRANSCRIBE_API int transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* info);
TRANSCRIBE_API const transcribe_device* transcribe_model_device(const transcribe_model* model);

/* Models */
TRANSCRIBE_API int transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                              transcribe_model** out_model);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);
TRANSCRIBE_API int transcribe_model_get_capabilities(const transcribe_model* model,
                                                     transcribe_capabilities* caps);
TRANSCRIBE_API int transcribe_model_supports(const transcribe_model* model, unsigned bit);
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_variant_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model);

/* Sessions, runs and streams */
TRANSCRIBE_API int transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out_session);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);
/* Installs (or, with NULL, removes) the callback that families poll to stop a long run. */
TRANSCRIBE_API int transcribe_session_set_abort_callback(transcribe_session* session,
                                                         transcribe_abort_callback callback, void* user_data);
TRANSCRIBE_API int transcribe_run(transcribe_session* session, const float* samples, int count,
                                  const transcribe_run_params* params);
TRANSCRIBE_API int transcribe_stream_begin(transcribe_session* session,
                                           const transcribe_run_params* run_params,
                                           const transcribe_stream_params* stream_params);
TRANSCRIBE_API int transcribe_stream_feed(transcribe_session* session, const float* samples, int count,
                                          transcribe_stream_update* update);
TRANSCRIBE_API int transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update);
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session* session);
TRANSCRIBE_API int transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* out);

/* Results of the last run or stream step */
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session);
TRANSCRIBE_API int transcribe_returned_timestamp_kind(const transcribe_session* session);
TRANSCRIBE_API int transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API int transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API int transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int transcribe_n_speaker_segments(const transcribe_session* session);
TRANSCRIBE_API int transcribe_get_segment(const transcribe_session* session, int index,
                                          transcribe_segment* out);
TRANSCRIBE_API int transcribe_get_word(const transcribe_session* session, int index, transcribe_word* out);
TRANSCRIBE_API int transcribe_get_token(const transcribe_session* session, int index, transcribe_token* out);
TRANSCRIBE_API int transcribe_get_speaker_segment(const transcribe_session* session, int index,
                                                  transcribe_speaker_segment* out);
TRANSCRIBE_API int transcribe_get_timings(const transcribe_session* session, transcribe_timings* out);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
