// GGUF metadata for the loader and the families: opening a file for its key/value metadata only,
// and typed readers with one uniform set of results and messages, so a missing or mistyped key is
// reported the same way by every family.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

// What the loader hands to a family's load. The GGUF context holds metadata only (no tensor data)
// and is closed when the record is destroyed.
struct ModelFile {
  ModelFile() = default;
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  std::string path;
  std::string architecture;
  std::string variant;
  std::map<std::string, std::string> metadata;  // every string-valued key, first value wins
  gguf_context* gguf = nullptr;
};

// True only when the file system definitely answers "not found" (other errors go on to the open).
bool path_reported_missing(const char* path);

// 0 ok, 1 null path, 3 missing file, 4 unreadable GGUF or bad architecture/variant keys.
int open_model_gguf(ModelFile& file, const char* path);

// Probing readers: 0 absent, 1 read, 2 present with the wrong type. No messages.
enum ProbeResult : int { KV_ABSENT = 0, KV_READ = 1, KV_WRONG_TYPE = 2 };
int gguf_get_string(const gguf_context* ctx, const char* key, std::string& out);
int gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t& out);
int gguf_get_f32(const gguf_context* ctx, const char* key, float& out);
int gguf_get_int(const gguf_context* ctx, const char* key, int32_t& out);  // INT32, or UINT32 reinterpreted
int gguf_get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
int gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// Required and defaulted readers: a status (0 or 4); failures log "<caller>: ... KV "<key>" ...".
int gguf_require_u32(const gguf_context* ctx, const char* key, const char* caller, uint32_t& out);
// The same into an int; a value beyond int32 reads as -1, so that the caller's range checks refuse it.
int gguf_require_u32_as_int(const gguf_context* ctx, const char* key, const char* caller, int32_t& out);
// Logs the refusal (printf format) as an error and answers the model-load failure status.
int gguf_load_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int gguf_require_f32(const gguf_context* ctx, const char* key, const char* caller, float& out);
int gguf_require_string(const gguf_context* ctx, const char* key, const char* caller, std::string& out);
int gguf_opt_bool(const gguf_context* ctx, const char* key, const char* caller, bool def, bool& out);
int gguf_opt_string(const gguf_context* ctx, const char* key, const char* caller, const std::string& def,
                    std::string& out);
int gguf_opt_i32(const gguf_context* ctx, const char* key, const char* caller, int32_t def, int32_t& out);
// The same for a u32 key read into an int and for an f32 key; a mistyped key logs
// "<caller>: KV <key> has wrong type".
int gguf_opt_u32_as_int(const gguf_context* ctx, const char* key, const char* caller, int32_t def,
                        int32_t& out);
int gguf_opt_f32(const gguf_context* ctx, const char* key, const char* caller, float def, float& out);
// A required array of u32 or i32 elements, read as ints.
int gguf_require_int_array(const gguf_context* ctx, const char* key, const char* caller,
                           std::vector<int32_t>& out);

// A family's hyper-parameter reads in order, keeping the first failure: once a read fails the rest
// are skipped, so the log names only the first bad key. Messages are the readers' above, under the
// family's name.
class HparamReader {
 public:
  HparamReader(const gguf_context* ctx, const char* family) : ctx_(ctx), family_(family) {}

  void u32(const char* key, int32_t& out);  // required u32 into an int (gguf_require_u32_as_int)
  void f32(const char* key, float& out);
  void str(const char* key, std::string& out);
  void flag(const char* key, bool def, bool& out);
  void opt_str(const char* key, const char* def, std::string& out);
  // An optional u32: absent keeps out, a mistyped key logs "<family>: "<key>" has wrong type", a
  // value beyond int32 reads as -1.
  void opt_u32(const char* key, int32_t& out);
  // A family's own read (answering a status), skipped like the others after a failure.
  template <class Read>
  void then(Read&& read) {
    if (status_ == TRANSCRIBE_OK) status_ = read();
  }

  bool ok() const { return status_ == TRANSCRIBE_OK; }
  int status() const { return status_; }
  const gguf_context* context() const { return ctx_; }
  const char* family() const { return family_; }

 private:
  const gguf_context* ctx_;
  const char* family_;
  int status_ = TRANSCRIBE_OK;
};

// "stt.capability.{translate,lang_detect,streaming}" over the family's defaults.
int read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps);
// "general.languages", "stt.translation.target_languages", "stt.translation.pairs".
int read_language_tables(const gguf_context* ctx, transcribe_model& model);

}  // namespace transcribe
