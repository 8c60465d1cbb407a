// Error recording and the log callback of the tensor engine. Failures are values: the message of the
// last one is kept per thread (ggml_get_last_error) and also sent to the installed log callback.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace {

thread_local char g_last_error[512];

struct LogSink {
  ggml_log_callback callback;
  void* user_data;
};

std::mutex g_log_mutex;
LogSink g_sink{nullptr, nullptr};

void default_log(enum ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_DEBUG) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void deliver(enum ggml_log_level level, const char* text) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    sink = g_sink;
  }
  if (sink.callback) {
    sink.callback(level, text, sink.user_data);
  } else {
    default_log(level, text, nullptr);
  }
}

}  // namespace

namespace tensor_internal {

void set_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(g_last_error, sizeof(g_last_error), fmt, args);
  va_end(args);
  char line[sizeof(g_last_error) + 2];
  std::snprintf(line, sizeof(line), "%s\n", g_last_error);
  deliver(GGML_LOG_LEVEL_ERROR, line);
}

void log_message(enum ggml_log_level level, const char* fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  deliver(level, line);
}

}  // namespace tensor_internal

extern "C" {

const char* ggml_get_last_error(void) {
  return g_last_error;
}

void ggml_clear_last_error(void) {
  g_last_error[0] = '\0';
}

void ggml_log_set(ggml_log_callback log_callback, void* user_data) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_sink.callback = log_callback;
  g_sink.user_data = user_data;
}

}  // extern "C"
