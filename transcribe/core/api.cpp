// The C interface's small entry points: version and status texts, record initialisers, the model
// loader, device queries and the result getters. Record layouts are fixed here by static_assert,
// since callers compiled against older headers rely on every offset.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/backend.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "core/model.h"
#include "core/registry.h"
#include "core/session.h"
#include "ggml-backend.h"
#include "tensor-memory.h"
#include "transcribe.h"
#include "transcribe_memory.h"

// ---- record layouts (64-bit platform) ----
#define CHECK_OFFSET(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
static_assert(sizeof(transcribe_ext_header) == 16);
CHECK_OFFSET(transcribe_ext_header, kind, 8);
CHECK_OFFSET(transcribe_ext_header, reserved, 12);
static_assert(sizeof(transcribe_model_load_params) == 24);
CHECK_OFFSET(transcribe_model_load_params, backend, 8);
CHECK_OFFSET(transcribe_model_load_params, device, 16);
static_assert(sizeof(transcribe_session_params) == 24);
CHECK_OFFSET(transcribe_session_params, n_threads, 8);
CHECK_OFFSET(transcribe_session_params, flash_attn, 12);
CHECK_OFFSET(transcribe_session_params, n_ctx, 16);
static_assert(sizeof(transcribe_run_params) == 72);
CHECK_OFFSET(transcribe_run_params, task, 8);
CHECK_OFFSET(transcribe_run_params, timestamps, 12);
CHECK_OFFSET(transcribe_run_params, pnc, 16);
CHECK_OFFSET(transcribe_run_params, itn, 20);
CHECK_OFFSET(transcribe_run_params, diarize, 24);
CHECK_OFFSET(transcribe_run_params, language, 32);
CHECK_OFFSET(transcribe_run_params, target_language, 40);
CHECK_OFFSET(transcribe_run_params, keep_special_tokens, 48);
CHECK_OFFSET(transcribe_run_params, ext, 56);
CHECK_OFFSET(transcribe_run_params, n_verify_tokens, 64);
static_assert(sizeof(transcribe_stream_params) == 24);
CHECK_OFFSET(transcribe_stream_params, ext, 8);
CHECK_OFFSET(transcribe_stream_params, commit_mode, 16);
CHECK_OFFSET(transcribe_stream_params, agreement, 20);
static_assert(sizeof(transcribe_capabilities) == 56);
CHECK_OFFSET(transcribe_capabilities, sample_rate, 8);
CHECK_OFFSET(transcribe_capabilities, n_languages, 12);
CHECK_OFFSET(transcribe_capabilities, languages, 16);
CHECK_OFFSET(transcribe_capabilities, timestamp_kind, 24);
CHECK_OFFSET(transcribe_capabilities, lang_detect, 28);
CHECK_OFFSET(transcribe_capabilities, translate, 29);
CHECK_OFFSET(transcribe_capabilities, streaming, 30);
CHECK_OFFSET(transcribe_capabilities, realtime, 31);
CHECK_OFFSET(transcribe_capabilities, max_audio_ms, 32);
CHECK_OFFSET(transcribe_capabilities, n_translation_targets, 40);
CHECK_OFFSET(transcribe_capabilities, translation_targets, 48);
static_assert(sizeof(transcribe_timings) == 24);
CHECK_OFFSET(transcribe_timings, load_ms, 8);
CHECK_OFFSET(transcribe_timings, mel_ms, 12);
CHECK_OFFSET(transcribe_timings, encode_ms, 16);
CHECK_OFFSET(transcribe_timings, decode_ms, 20);
static_assert(sizeof(transcribe_segment) == 56);
CHECK_OFFSET(transcribe_segment, t0_ms, 8);
CHECK_OFFSET(transcribe_segment, t1_ms, 16);
CHECK_OFFSET(transcribe_segment, first_word, 24);
CHECK_OFFSET(transcribe_segment, n_words, 28);
CHECK_OFFSET(transcribe_segment, first_token, 32);
CHECK_OFFSET(transcribe_segment, n_tokens, 36);
CHECK_OFFSET(transcribe_segment, text, 40);
CHECK_OFFSET(transcribe_segment, speaker, 48);
static_assert(sizeof(transcribe_word) == 48);
CHECK_OFFSET(transcribe_word, t0_ms, 8);
CHECK_OFFSET(transcribe_word, t1_ms, 16);
CHECK_OFFSET(transcribe_word, segment, 24);
CHECK_OFFSET(transcribe_word, first_token, 28);
CHECK_OFFSET(transcribe_word, n_tokens, 32);
CHECK_OFFSET(transcribe_word, reserved, 36);
CHECK_OFFSET(transcribe_word, text, 40);
static_assert(sizeof(transcribe_token) == 48);
CHECK_OFFSET(transcribe_token, id, 8);
CHECK_OFFSET(transcribe_token, p, 12);
CHECK_OFFSET(transcribe_token, t0_ms, 16);
CHECK_OFFSET(transcribe_token, t1_ms, 24);
CHECK_OFFSET(transcribe_token, segment, 32);
CHECK_OFFSET(transcribe_token, word, 36);
CHECK_OFFSET(transcribe_token, text, 40);
static_assert(sizeof(transcribe_speaker_segment) == 32);
CHECK_OFFSET(transcribe_speaker_segment, t0_ms, 8);
CHECK_OFFSET(transcribe_speaker_segment, t1_ms, 16);
CHECK_OFFSET(transcribe_speaker_segment, speaker, 24);
CHECK_OFFSET(transcribe_speaker_segment, confidence, 28);
static_assert(sizeof(transcribe_stream_update) == 48);
CHECK_OFFSET(transcribe_stream_update, changed, 8);
CHECK_OFFSET(transcribe_stream_update, final, 9);
CHECK_OFFSET(transcribe_stream_update, revision, 12);
CHECK_OFFSET(transcribe_stream_update, received_ms, 16);
CHECK_OFFSET(transcribe_stream_update, processed_ms, 24);
CHECK_OFFSET(transcribe_stream_update, lag_ms, 32);
CHECK_OFFSET(transcribe_stream_update, committed_changed, 40);
CHECK_OFFSET(transcribe_stream_update, pending_changed, 41);
static_assert(sizeof(transcribe_stream_text) == 64);
CHECK_OFFSET(transcribe_stream_text, text, 8);
CHECK_OFFSET(transcribe_stream_text, text_len, 16);
CHECK_OFFSET(transcribe_stream_text, committed, 24);
CHECK_OFFSET(transcribe_stream_text, committed_len, 32);
CHECK_OFFSET(transcribe_stream_text, pending, 40);
CHECK_OFFSET(transcribe_stream_text, pending_len, 48);
CHECK_OFFSET(transcribe_stream_text, stable_len, 56);
static_assert(sizeof(transcribe_device_info) == 64);
CHECK_OFFSET(transcribe_device_info, name, 8);
CHECK_OFFSET(transcribe_device_info, description, 16);
CHECK_OFFSET(transcribe_device_info, backend, 24);
CHECK_OFFSET(transcribe_device_info, device_id, 32);
CHECK_OFFSET(transcribe_device_info, memory_total, 40);
CHECK_OFFSET(transcribe_device_info, memory_free, 48);
CHECK_OFFSET(transcribe_device_info, type, 56);
static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);
static_assert(sizeof(bool) == 1);

using namespace transcribe;

namespace {

// Clears every byte after struct_size (up to the record's full size) and keeps struct_size.
template <class T>
void clear_after_size(T* r) {
  const size_t n = std::min(r->struct_size, sizeof(T));
  if (n > sizeof(size_t)) std::memset(reinterpret_cast<char*>(r) + sizeof(size_t), 0, n - sizeof(size_t));
}

// Copies a filled record into the caller's, at most min(struct_size, full size) bytes, keeping struct_size.
template <class T>
void copy_out(T* dst, const T& src) {
  const size_t n = std::min(dst->struct_size, sizeof(T));
  if (n > sizeof(size_t)) {
    std::memcpy(reinterpret_cast<char*>(dst) + sizeof(size_t),
                reinterpret_cast<const char*>(&src) + sizeof(size_t), n - sizeof(size_t));
  }
}

template <class T>
void init_record(T* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(T));
  p->struct_size = sizeof(T);
}

bool has_result(const transcribe_session* s) {
  return s != nullptr && s->has_result;
}

template <class T, class Vec, class Fill>
int get_indexed(const transcribe_session* s, int index, T* out, size_t min_size,
                const Vec& (*pick)(const transcribe_session&), Fill fill) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  clear_after_size(out);
  if (!has_result(s)) return TRANSCRIBE_OK;
  const Vec& v = pick(*s);
  if (index < 0 || static_cast<size_t>(index) >= v.size()) return TRANSCRIBE_OK;
  T full{};
  full.struct_size = sizeof(T);
  fill(full, v[static_cast<size_t>(index)]);
  copy_out(out, full);
  return TRANSCRIBE_OK;
}

const std::vector<TokenResult>& pick_tokens(const transcribe_session& s) {
  return s.tokens;
}
const std::vector<WordResult>& pick_words(const transcribe_session& s) {
  return s.words;
}
const std::vector<SegmentResult>& pick_segments(const transcribe_session& s) {
  return s.segments;
}
const std::vector<SpeakerSegmentResult>& pick_speakers(const transcribe_session& s) {
  return s.speaker_segments;
}

}  // namespace

extern "C" {

const char* transcribe_version(void) {
  return "0.2.3";
}

const char* transcribe_status_string(int status) {
  static const char* const kTexts[] = {
      "ok",
      "invalid argument",
      "not implemented",
      "file not found",
      "gguf load error",
      "unsupported architecture",
      "unsupported variant",
      "out of memory",
      "backend error",
      "sample rate mismatch",
      "unsupported language",
      "unsupported task",
      "unsupported timestamp granularity",
      "aborted by callback",
      "caller-owned struct missing or has bad struct_size",
      "model does not support runtime PNC control (reserved; not currently returned)",
      "model does not support runtime ITN control (reserved; not currently returned)",
      "input audio too long for model context",
      "output truncated: decode hit the context/generation cap before end-of-stream",
  };
  if (status < 0 || status >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]))) return "unknown status";
  return kTexts[status];
}

int transcribe_architecture_count(void) {
  return static_cast<int>(kArchitectureCount);
}

const char* transcribe_architecture_name(int index) {
  if (index < 0 || index >= transcribe_architecture_count()) return nullptr;
  return kArchitectureOrder[index];
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) {
  init_record(p);
}
void transcribe_session_params_init(transcribe_session_params* p) {
  init_record(p);
}
void transcribe_run_params_init(transcribe_run_params* p) {
  init_record(p);
  if (p == nullptr) return;
  p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  p->n_verify_tokens = -1;
}
void transcribe_stream_params_init(transcribe_stream_params* p) {
  init_record(p);
}
void transcribe_capabilities_init(transcribe_capabilities* p) {
  init_record(p);
}
void transcribe_timings_init(transcribe_timings* p) {
  init_record(p);
}
void transcribe_stream_update_init(transcribe_stream_update* p) {
  init_record(p);
}
void transcribe_stream_text_init(transcribe_stream_text* p) {
  init_record(p);
}
void transcribe_segment_init(transcribe_segment* p) {
  init_record(p);
}
void transcribe_device_info_init(transcribe_device_info* p) {
  init_record(p);
}
void transcribe_word_init(transcribe_word* p) {
  init_record(p);
}
void transcribe_token_init(transcribe_token* p) {
  init_record(p);
}
void transcribe_speaker_segment_init(transcribe_speaker_segment* p) {
  init_record(p);
}
void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->header.struct_size = sizeof(*p);
  p->header.kind = TRANSCRIBE_KIND('S', 'F', 'S', 'T');
}

int transcribe_ext_check(const transcribe_ext_header* ext, uint32_t kind, size_t min_size) {
  if (ext == nullptr) return TRANSCRIBE_OK;
  if (ext->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (ext->kind != kind) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (ext->struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return TRANSCRIBE_OK;
}

// ---- backends and devices ----

int transcribe_init_backends_default(void) {
  return contain("transcribe_init_backends_default", [] {
    init_backends_once();
    return TRANSCRIBE_OK;
  });
}

size_t transcribe_device_count(void) {
  size_t n = 0;
  contain("transcribe_device_count", [&] {
    n = ggml_backend_dev_count();
    return 0;
  });
  return n;
}

const transcribe_device* transcribe_device_get(int index) {
  const transcribe_device* d = nullptr;
  contain("transcribe_device_get", [&] {
    if (index >= 0 && static_cast<size_t>(index) < ggml_backend_dev_count()) {
      d = reinterpret_cast<const transcribe_device*>(ggml_backend_dev_get(static_cast<size_t>(index)));
    }
    return 0;
  });
  return d;
}

int transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* info) {
  if (info == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (info->struct_size < offsetof(transcribe_device_info, device_id)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return contain("transcribe_device_get_info", [&]() -> int {
    auto* dev = reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(device));
    if (dev == nullptr || !device_is_registered(dev)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    const int32_t kind = device_backend_kind(dev);
    auto non_empty = [](const char* s) { return s != nullptr && *s != '\0'; };
    transcribe_device_info full{};
    full.struct_size = sizeof(full);
    const char* name = ggml_backend_dev_name(dev);
    full.name = non_empty(name) ? name : non_empty(props.name) ? props.name : backend_name(kind);
    const char* desc = ggml_backend_dev_description(dev);
    full.description = non_empty(desc) ? desc : non_empty(props.description) ? props.description : "";
    full.backend = backend_name(kind);
    full.device_id = props.device_id;
    full.memory_total = props.memory_total;
    full.memory_free = props.memory_free;
    const int type = static_cast<int>(props.type);
    full.type = (type >= 0 && type < 4) ? type : 1;
    clear_after_size(info);
    copy_out(info, full);
    return TRANSCRIBE_OK;
  });
}

const transcribe_device* transcribe_model_device(const transcribe_model* model) {
  const transcribe_device* d = nullptr;
  contain("transcribe_model_device", [&] {
    if (model == nullptr || model->primary_backend == nullptr) return 0;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
    if (device_is_registered(dev)) d = reinterpret_cast<const transcribe_device*>(dev);
    return 0;
  });
  return d;
}

// ---- models ----

int transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                               transcribe_model** out_model) {
  transcribe_model* model = nullptr;
  int rc = contain("transcribe_model_load_file", [&]() -> int {
    init_backends_once();
    if (out_model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_model_load_params defaults = default_load_params();
    const transcribe_model_load_params& p = params ? *params : defaults;
    if (p.struct_size < sizeof(transcribe_model_load_params)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (p.backend >= 7) {
      log_printf(LOG_ERROR, "transcribe_model_load_file: invalid backend request %d",
                 static_cast<int>(p.backend));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (path_reported_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    uint32_t magic = 0;
    {
      FILE* f = std::fopen(path, "rb");
      if (f == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
      const size_t got = std::fread(&magic, 1, sizeof(magic), f);
      std::fclose(f);
      if (got != sizeof(magic)) {
        log_printf(LOG_ERROR, "transcribe_model_load_file: short read on file magic for %s", path);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
    if (const FileFormat* format = registry().find_format(magic)) return format->load(path, p, &model);
    auto file = std::make_unique<ModelFile>();
    int status = open_model_gguf(*file, path);
    if (status != TRANSCRIBE_OK) return status;
    const FamilyOps* ops = lookup_family(file->architecture.c_str());
    if (ops == nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    if (ops->load == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    status = ops->load(*file, p, &model);
    if (status != TRANSCRIBE_OK) return status;
    if (model != nullptr) model->metadata = std::move(file->metadata);
    return TRANSCRIBE_OK;
  });
  if (rc != TRANSCRIBE_OK) {
    transcribe_model_free(model);
    if (out_model != nullptr) *out_model = nullptr;
    return rc;
  }
  if (out_model != nullptr) *out_model = model;
  return rc;
}

void transcribe_memory_hold(const char* name) {
  try {
    tensor::hold_compute_memory(name);
  } catch (...) {
    log_printf(LOG_WARN, "transcribe_memory_hold: out of memory; the run maps its memory at the stop");
  }
}

size_t transcribe_memory_prepare(void) {
  try {
    return tensor::prepare_compute_memory();
  } catch (...) {
    log_printf(LOG_WARN, "transcribe_memory_prepare: out of memory; the run maps its memory at the stop");
    return 0;
  }
}

void transcribe_memory_release(void) {
  try {
    tensor::release_compute_memory();
  } catch (...) {
    log_printf(LOG_WARN, "transcribe_memory_release: caught an exception while giving memory back");
  }
}

void transcribe_model_free(transcribe_model* model) {
  if (model == nullptr) return;
  try {
    delete model;
  } catch (...) {
    log_printf(LOG_WARN, "transcribe_model_free: caught unknown backend exception during teardown");
  }
}

int transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  if (caps == nullptr || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (caps->struct_size < offsetof(transcribe_capabilities, realtime)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  clear_after_size(caps);
  copy_out(caps, model->capabilities);
  return TRANSCRIBE_OK;
}

int transcribe_model_supports(const transcribe_model* model, unsigned bit) {
  if (model == nullptr || bit > 63) return 0;
  return (model->features >> bit) & 1u ? 1 : 0;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  return (model && model->ops && model->ops->name) ? model->ops->name : "";
}

const char* transcribe_model_variant_string(const transcribe_model* model) {
  return model ? model->variant.c_str() : "";
}

const char* transcribe_model_backend(const transcribe_model* model) {
  return model ? model->backend_name.c_str() : "";
}

// ---- results ----

const char* transcribe_full_text(const transcribe_session* s) {
  return has_result(s) ? s->text.c_str() : "";
}
const char* transcribe_raw_text(const transcribe_session* s) {
  return has_result(s) ? s->raw_text.c_str() : "";
}
const char* transcribe_detected_language(const transcribe_session* s) {
  return has_result(s) ? s->language.c_str() : "";
}
int transcribe_returned_timestamp_kind(const transcribe_session* s) {
  return has_result(s) ? s->timestamp_kind : 0;
}
int transcribe_n_segments(const transcribe_session* s) {
  return has_result(s) ? static_cast<int>(s->segments.size()) : 0;
}
int transcribe_n_words(const transcribe_session* s) {
  return has_result(s) ? static_cast<int>(s->words.size()) : 0;
}
int transcribe_n_tokens(const transcribe_session* s) {
  return has_result(s) ? static_cast<int>(s->tokens.size()) : 0;
}
int transcribe_n_speaker_segments(const transcribe_session* s) {
  return has_result(s) ? static_cast<int>(s->speaker_segments.size()) : 0;
}

int transcribe_get_segment(const transcribe_session* s, int index, transcribe_segment* out) {
  return get_indexed(s, index, out, offsetof(transcribe_segment, speaker), pick_segments,
                     [](transcribe_segment& r, const SegmentResult& v) {
                       r.t0_ms = v.t0_ms;
                       r.t1_ms = v.t1_ms;
                       r.first_word = v.first_word;
                       r.n_words = v.n_words;
                       r.first_token = v.first_token;
                       r.n_tokens = v.n_tokens;
                       r.text = v.text.c_str();
                       r.speaker = v.speaker;
                     });
}

int transcribe_get_word(const transcribe_session* s, int index, transcribe_word* out) {
  return get_indexed(s, index, out, sizeof(transcribe_word), pick_words,
                     [](transcribe_word& r, const WordResult& v) {
                       r.t0_ms = v.t0_ms;
                       r.t1_ms = v.t1_ms;
                       r.segment = v.segment;
                       r.first_token = v.first_token;
                       r.n_tokens = v.n_tokens;
                       r.text = v.text.c_str();
                     });
}

int transcribe_get_token(const transcribe_session* s, int index, transcribe_token* out) {
  return get_indexed(s, index, out, sizeof(transcribe_token), pick_tokens,
                     [](transcribe_token& r, const TokenResult& v) {
                       r.id = v.id;
                       r.p = v.p;
                       r.t0_ms = v.t0_ms;
                       r.t1_ms = v.t1_ms;
                       r.segment = v.segment;
                       r.word = v.word;
                       r.text = v.text.c_str();
                     });
}

int transcribe_get_speaker_segment(const transcribe_session* s, int index, transcribe_speaker_segment* out) {
  return get_indexed(s, index, out, sizeof(transcribe_speaker_segment), pick_speakers,
                     [](transcribe_speaker_segment& r, const SpeakerSegmentResult& v) {
                       r.t0_ms = v.t0_ms;
                       r.t1_ms = v.t1_ms;
                       r.speaker = v.speaker;
                       r.confidence = v.confidence;
                     });
}

int transcribe_get_timings(const transcribe_session* s, transcribe_timings* out) {
  if (out == nullptr || s == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < sizeof(transcribe_timings)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  clear_after_size(out);
  const int64_t load_us = s->model ? s->model->load_time_us : 0;
  out->load_ms = static_cast<float>(load_us) / 1000.0f;
  out->mel_ms = static_cast<float>(s->mel_us) / 1000.0f;
  out->encode_ms = static_cast<float>(s->encode_us) / 1000.0f;
  out->decode_ms = static_cast<float>(s->decode_us) / 1000.0f;
  return TRANSCRIBE_OK;
}

int transcribe_stream_get_text(const transcribe_session* s, transcribe_stream_text* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < sizeof(transcribe_stream_text)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  clear_after_size(out);
  out->text = out->committed = out->pending = "";
  if (!has_result(s)) return TRANSCRIBE_OK;
  out->text = s->text.c_str();
  out->text_len = s->text.size();
  out->committed = s->committed.c_str();
  out->committed_len = s->committed.size();
  out->pending = s->pending.c_str();
  out->pending_len = s->pending.size();
  out->stable_len = std::min(static_cast<size_t>(std::max<int64_t>(s->committed_len, 0)), s->text.size());
  return TRANSCRIBE_OK;
}

}  // extern "C"
