// Engine-private declarations shared by the tensor engine's source files: error recording, logging,
// the context and graph layouts, and the per-op compute entry points.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace tensor_internal {

// Records the thread's last error and sends it to the log callback at error level.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_message(enum ggml_log_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tensor_internal
