// The architecture registry: one static operations table per model family, found by the GGUF
// "general.architecture" name, and the families' own non-GGUF file formats, found by their
// magic. Families add themselves through an explicit registration function
// (transcribe::<family>::register_family) that the library calls once; tests may add their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "transcribe.h"

namespace transcribe {

struct ModelFile;

using LoadFn = int (*)(const ModelFile& file, const transcribe_model_load_params& params,
                       transcribe_model** out);
using SessionInitFn = int (*)(transcribe_model* model, const transcribe_session_params& params,
                              transcribe_session** out);
using RunFn = int (*)(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params& params);
using RunBatchFn = int (*)(transcribe_session* session, const float* const* samples, const int* counts, int n,
                           const transcribe_run_params& params);
using StreamCheckFn = int (*)(transcribe_session* session, const transcribe_run_params& run,
                              const transcribe_stream_params& stream);
using StreamBeginFn = int (*)(transcribe_session* session, const transcribe_run_params& run,
                              const transcribe_stream_params& stream);
using StreamFeedFn = int (*)(transcribe_session* session, const float* samples, int count,
                             transcribe_stream_update* update);
using StreamFinalizeFn = int (*)(transcribe_session* session, transcribe_stream_update* update);
using StreamResetFn = void (*)(transcribe_session* session);
// context: 0 run, 1 stream
using ExtSupportedFn = bool (*)(const transcribe_model* model, int context, uint32_t kind);
using RunCheckFn = int (*)(transcribe_session* session, const transcribe_run_params& params);

enum ExtContext : int { EXT_RUN = 0, EXT_STREAM = 1 };

// Slot order is fixed; a null slot means the family lacks that operation.
struct FamilyOps {
  const char* name;                  // 0: the architecture name
  LoadFn load;                       // 1
  SessionInitFn session_init;        // 2
  RunFn run;                         // 3
  RunBatchFn run_batch;              // 4
  StreamCheckFn stream_check;        // 5
  StreamBeginFn stream_begin;        // 6
  StreamFeedFn stream_feed;          // 7
  StreamFinalizeFn stream_finalize;  // 8
  StreamResetFn stream_reset;        // 9
  ExtSupportedFn ext_supported;      // 10
  RunCheckFn run_check;              // 11
  const void* reserved;              // 12: always null
};

// A model file format of a family's own other than GGUF, known by the file's first four bytes
// (read as one uint32_t), which the family loads from the path itself.
using FileLoadFn = int (*)(const char* path, const transcribe_model_load_params& params,
                           transcribe_model** out);
struct FileFormat {
  uint32_t magic;
  FileLoadFn load;
};

class Registry {
 public:
  // Adds a table; a table without a name is skipped. Earlier tables win on equal names.
  void add(const FamilyOps* ops);
  // Removes a table added earlier (tests use it to leave the registry as they found it).
  void remove(const FamilyOps* ops);
  const FamilyOps* find(const char* architecture) const;
  // Adds a file format; a format without a loader is skipped. Earlier ones win on equal magic.
  void add_format(const FileFormat* format);
  // Null when no format has this magic (the file is then read as GGUF).
  const FileFormat* find_format(uint32_t magic) const;
  std::vector<const FamilyOps*> families() const;

 private:
  mutable std::mutex mutex_;
  std::vector<const FamilyOps*> tables_;
  std::vector<const FileFormat*> formats_;
};

// The process-wide registry; the first call registers every family built into the library, in the
// fixed architecture order.
Registry& registry();

// Null for a null or unknown name.
const FamilyOps* lookup_family(const char* architecture);

// The fixed search order of the known architectures; registration follows it. The C interface
// hands the list out (transcribe_architecture_name).
constexpr size_t kArchitectureCount = 18;
extern const char* const kArchitectureOrder[kArchitectureCount];

}  // namespace transcribe
