// Tensor dumps for comparing intermediate values with a reference: raw float files plus a small
// JSON description, written only when TRANSCRIBE_DUMP_DIR names a directory. Off by default.
#pragma once

#include <cstdint>

struct ggml_tensor;

namespace transcribe {

bool dump_init();
bool dump_enabled();
bool dump_extra_enabled();
const char* dump_stage_override();
void dump_push_stage(const char* prefix);
void dump_pop_stage();
void dump_keep_tensor(ggml_tensor* tensor);
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* shape, int n_shape,
                   const char* stage);
// The variable's value, or null when it is unset or empty.
const char* do_getenv(const char* name);

}  // namespace transcribe
