// GGUF metadata readers. The container is parsed by the tensor engine's GGUF reader with
// no_alloc, so only keys and the tensor table are read here; tensor data is read by the
// weight helpers in backend.cpp.
#include "core/gguf_meta.h"

#include <cstdarg>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/model.h"
#include "gguf.h"

namespace transcribe {

ModelFile::~ModelFile() {
  if (gguf != nullptr) gguf_free(gguf);
}

bool path_reported_missing(const char* path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  // Only a definite "not found" counts; any other answer, errors included, goes on to the open.
  return st.type() == std::filesystem::file_type::not_found;
}

int open_model_gguf(ModelFile& file, const char* path) {
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  file.path = path;
  if (path_reported_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  file.gguf = gguf_init_from_file(path, params);
  if (file.gguf == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (gguf_get_string(file.gguf, "general.architecture", file.architecture) != KV_READ) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (gguf_get_string(file.gguf, "stt.variant", file.variant) == KV_WRONG_TYPE)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t n_kv = gguf_get_n_kv(file.gguf);
  for (int64_t i = 0; i < n_kv; ++i) {
    if (gguf_get_kv_type(file.gguf, i) != GGUF_TYPE_STRING) continue;
    const char* key = gguf_get_key(file.gguf, i);
    const char* value = gguf_get_val_str(file.gguf, i);
    if (key == nullptr || value == nullptr) continue;
    file.metadata.emplace(key, value);  // emplace keeps the first value of a repeated key
  }
  return TRANSCRIBE_OK;
}

namespace {

int64_t find(const gguf_context* ctx, const char* key) {
  if (ctx == nullptr || key == nullptr) return -1;
  return gguf_find_key(ctx, key);
}

}  // namespace

int gguf_get_string(const gguf_context* ctx, const char* key, std::string& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return KV_WRONG_TYPE;
  const char* value = gguf_get_val_str(ctx, id);
  if (value == nullptr) return KV_WRONG_TYPE;
  out = value;
  return KV_READ;
}

int gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return KV_WRONG_TYPE;
  out = gguf_get_val_u32(ctx, id);
  return KV_READ;
}

int gguf_get_f32(const gguf_context* ctx, const char* key, float& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return KV_WRONG_TYPE;
  out = gguf_get_val_f32(ctx, id);
  return KV_READ;
}

int gguf_get_int(const gguf_context* ctx, const char* key, int32_t& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  enum gguf_type t = gguf_get_kv_type(ctx, id);
  if (t == GGUF_TYPE_INT32) {
    out = gguf_get_val_i32(ctx, id);
  } else if (t == GGUF_TYPE_UINT32) {
    out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
  } else {
    return KV_WRONG_TYPE;
  }
  return KV_READ;
}

int gguf_get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
    return KV_WRONG_TYPE;
  }
  size_t n = gguf_get_arr_n(ctx, id);
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, id, i);
    if (s == nullptr) return KV_WRONG_TYPE;
    values.emplace_back(s);
  }
  out = std::move(values);
  return KV_READ;
}

int gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) {
    return KV_WRONG_TYPE;
  }
  size_t n = gguf_get_arr_n(ctx, id);
  const void* data = n > 0 ? gguf_get_arr_data(ctx, id) : nullptr;
  if (n > 0 && data == nullptr) return KV_WRONG_TYPE;
  const int32_t* values = static_cast<const int32_t*>(data);
  out.assign(values, values + n);
  return KV_READ;
}

namespace {

int required(int probe, const char* key, const char* caller) {
  if (probe == KV_READ) return TRANSCRIBE_OK;
  log_printf(LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", caller ? caller : "?",
             key ? key : "?");
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

template <class T>
int optional(int probe, const char* key, const char* caller, const T& def, T& out) {
  if (probe == KV_READ) return TRANSCRIBE_OK;
  if (probe == KV_ABSENT) {
    out = def;
    return TRANSCRIBE_OK;
  }
  log_printf(LOG_ERROR, "%s: optional KV \"%s\" has wrong type", caller ? caller : "?", key ? key : "?");
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

int probe_bool(const gguf_context* ctx, const char* key, bool& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return KV_WRONG_TYPE;
  out = gguf_get_val_bool(ctx, id);
  return KV_READ;
}

int probe_i32_only(const gguf_context* ctx, const char* key, int32_t& out) {
  int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return KV_WRONG_TYPE;
  out = gguf_get_val_i32(ctx, id);
  return KV_READ;
}

}  // namespace

int gguf_require_u32(const gguf_context* ctx, const char* key, const char* caller, uint32_t& out) {
  uint32_t v = 0;
  int rc = required(gguf_get_u32(ctx, key, v), key, caller);
  if (rc == TRANSCRIBE_OK) out = v;
  return rc;
}

int gguf_require_u32_as_int(const gguf_context* ctx, const char* key, const char* caller, int32_t& out) {
  uint32_t v = 0;
  const int rc = gguf_require_u32(ctx, key, caller, v);
  if (rc == TRANSCRIBE_OK) out = v > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(v);
  return rc;
}

int gguf_load_failure(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_vprintf_sized(LOG_ERROR, 1024, fmt, args);
  va_end(args);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

int gguf_require_f32(const gguf_context* ctx, const char* key, const char* caller, float& out) {
  float v = 0;
  int rc = required(gguf_get_f32(ctx, key, v), key, caller);
  if (rc == TRANSCRIBE_OK) out = v;
  return rc;
}

int gguf_require_string(const gguf_context* ctx, const char* key, const char* caller, std::string& out) {
  std::string v;
  int rc = required(gguf_get_string(ctx, key, v), key, caller);
  if (rc == TRANSCRIBE_OK) out = std::move(v);
  return rc;
}

int gguf_opt_bool(const gguf_context* ctx, const char* key, const char* caller, bool def, bool& out) {
  bool v = false;
  int probe = probe_bool(ctx, key, v);
  if (probe == KV_READ) out = v;
  return optional(probe, key, caller, def, out);
}

int gguf_opt_string(const gguf_context* ctx, const char* key, const char* caller, const std::string& def,
                    std::string& out) {
  std::string v;
  int probe = gguf_get_string(ctx, key, v);
  if (probe == KV_READ) out = std::move(v);
  return optional(probe, key, caller, def, out);
}

int gguf_opt_i32(const gguf_context* ctx, const char* key, const char* caller, int32_t def, int32_t& out) {
  int32_t v = 0;
  int probe = probe_i32_only(ctx, key, v);
  if (probe == KV_READ) out = v;
  return optional(probe, key, caller, def, out);
}

int gguf_opt_u32_as_int(const gguf_context* g, const char* key, const char* caller, int32_t def,
                        int32_t& out) {
  uint32_t v = 0;
  const int probe = gguf_get_u32(g, key, v);
  if (probe == KV_ABSENT) {
    out = def;
    return TRANSCRIBE_OK;
  }
  if (probe != KV_READ) {
    log_printf(LOG_ERROR, "%s: KV %s has wrong type", caller, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

int gguf_opt_f32(const gguf_context* g, const char* key, const char* caller, float def, float& out) {
  float v = 0.0f;
  const int probe = gguf_get_f32(g, key, v);
  if (probe == KV_ABSENT) {
    out = def;
    return TRANSCRIBE_OK;
  }
  if (probe != KV_READ) {
    log_printf(LOG_ERROR, "%s: KV %s has wrong type", caller, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out = v;
  return TRANSCRIBE_OK;
}

int gguf_require_int_array(const gguf_context* g, const char* key, const char* caller,
                           std::vector<int32_t>& out) {
  const int64_t id = g != nullptr ? gguf_find_key(g, key) : -1;
  if (id < 0) {
    log_printf(LOG_ERROR, "%s: missing required KV %s", caller, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) {
    log_printf(LOG_ERROR, "%s: KV %s is not an array", caller, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const gguf_type et = gguf_get_arr_type(g, id);
  if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
    log_printf(LOG_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", caller, key,
               static_cast<int>(et));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t n = gguf_get_arr_n(g, id);
  const void* data = n > 0 ? gguf_get_arr_data(g, id) : nullptr;
  out.resize(n);
  if (n > 0 && data == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t* values = static_cast<const int32_t*>(data);
  for (size_t i = 0; i < n; ++i) out[i] = values[i];
  return TRANSCRIBE_OK;
}

int read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct Flag {
    const char* key;
    bool* field;
  } flags[] = {{"stt.capability.translate", &caps.translate},
               {"stt.capability.lang_detect", &caps.lang_detect},
               {"stt.capability.streaming", &caps.streaming}};
  for (const Flag& f : flags) {
    bool v = false;
    int probe = probe_bool(ctx, f.key, v);
    if (probe == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (probe == KV_READ) *f.field = v;
  }
  return TRANSCRIBE_OK;
}

int read_language_tables(const gguf_context* ctx, transcribe_model& model) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<std::string> list;
  int probe = gguf_get_string_array(ctx, "general.languages", list);
  if (probe == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (probe == KV_READ) set_language_list(model, std::move(list));
  list.clear();
  probe = gguf_get_string_array(ctx, "stt.translation.target_languages", list);
  if (probe == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (probe == KV_READ) set_translation_targets(model, std::move(list));
  list.clear();
  probe = gguf_get_string_array(ctx, "stt.translation.pairs", list);
  if (probe == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (probe == KV_READ) set_translation_pairs(model, std::move(list));
  return TRANSCRIBE_OK;
}

void HparamReader::u32(const char* key, int32_t& out) {
  if (ok()) status_ = gguf_require_u32_as_int(ctx_, key, family_, out);
}

void HparamReader::f32(const char* key, float& out) {
  if (ok()) status_ = gguf_require_f32(ctx_, key, family_, out);
}

void HparamReader::str(const char* key, std::string& out) {
  if (ok()) status_ = gguf_require_string(ctx_, key, family_, out);
}

void HparamReader::flag(const char* key, bool def, bool& out) {
  if (ok()) status_ = gguf_opt_bool(ctx_, key, family_, def, out);
}

void HparamReader::opt_str(const char* key, const char* def, std::string& out) {
  if (ok()) status_ = gguf_opt_string(ctx_, key, family_, def, out);
}

void HparamReader::opt_u32(const char* key, int32_t& out) {
  if (!ok()) return;
  uint32_t v = 0;
  const int probe = gguf_get_u32(ctx_, key, v);
  if (probe == KV_ABSENT) return;
  if (probe != KV_READ) {
    status_ = gguf_load_failure("%s: \"%s\" has wrong type", family_, key);
    return;
  }
  out = v > 0x7fffffffu ? -1 : static_cast<int32_t>(v);
}

}  // namespace transcribe
