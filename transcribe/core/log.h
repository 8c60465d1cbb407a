// The speech library's one log sink: every message of the library and of the tensor engine goes
// through here to the callback the application installs (standard error until then). Also the
// containment helper every C entry point uses so that no exception crosses the interface.
#pragma once

#include <cstdarg>
#include <new>
#include <stdexcept>

#include "transcribe.h"

namespace transcribe {

enum LogLevel : int {
  LOG_NONE = 0,
  LOG_INFO = 1,
  LOG_WARN = 2,
  LOG_ERROR = 3,
  LOG_DEBUG = 4,
  LOG_CONT = 5,
};

// printf-style; the text is cut to 1023 characters.
void log_printf(int level, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
// Same delivery with a caller-chosen buffer size (the run-control warnings use 512 bytes).
void log_vprintf_sized(int level, size_t buffer_size, const char* fmt, va_list args) noexcept;
// Delivers an already formatted text.
void log_deliver(int level, const char* text) noexcept;
// The callback handed to the tensor engine (ggml level numbering NONE..CONT = 0..5).
void forward_ggml_log(int ggml_level, const char* text, void* user_data) noexcept;

// Runs body() and turns any exception into a status with the interface's log lines:
// out of memory -> 7, any other exception -> 8.
template <class Fn>
int contain(const char* function_name, Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_printf(LOG_ERROR, "%s: out of memory", function_name);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    log_printf(LOG_ERROR, "%s: caught backend exception: %s", function_name, e.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    log_printf(LOG_ERROR, "%s: caught unknown backend exception", function_name);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

}  // namespace transcribe
