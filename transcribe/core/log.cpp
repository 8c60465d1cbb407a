// The process-wide log sink. The callback and its user data are published together as one
// immutable pair behind an atomic pointer, so a thread that logs while another replaces the sink
// never pairs the old callback with the new data.
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "blocks/block_log.h"
#include "ggml.h"

namespace transcribe {
namespace {

struct Sink {
  transcribe_log_callback callback;
  void* user_data;
  const Sink* retained_next;  // every sink ever published stays on this list (see transcribe_log_set)
};

// The silenced marker: a sink distinct from every real one that drops all messages.
const Sink kSilenced{nullptr, nullptr, nullptr};
std::atomic<const Sink*> g_sink{nullptr};
std::mutex g_retained_mutex;
const Sink* g_retained = nullptr;

void deliver(int level, const char* text) noexcept {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (sink == &kSilenced) return;
  try {
    sink->callback(level, text, sink->user_data);
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

void ggml_forwarder(enum ggml_log_level level, const char* text, void* user_data) {
  forward_ggml_log(static_cast<int>(level), text, user_data);
}

void block_forwarder(int level, const char* text, void*) {
  deliver(level, text);
}

}  // namespace

void log_deliver(int level, const char* text) noexcept {
  deliver(level, text ? text : "");
}

void log_vprintf_sized(int level, size_t buffer_size, const char* fmt, va_list args) noexcept {
  char buffer[1024];
  if (buffer_size > sizeof(buffer)) buffer_size = sizeof(buffer);
  if (buffer_size == 0) return;
  std::vsnprintf(buffer, buffer_size, fmt, args);
  deliver(level, buffer);
}

void log_printf(int level, const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  log_vprintf_sized(level, 1024, fmt, args);
  va_end(args);
}

void forward_ggml_log(int ggml_level, const char* text, void*) noexcept {
  if (text == nullptr) return;
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer), "%s", text);
  size_t n = std::strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
  static const int kMap[6] = {LOG_NONE, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_CONT};
  int level = (ggml_level >= 0 && ggml_level <= 5) ? kMap[ggml_level] : LOG_INFO;
  deliver(level, buffer);
}

}  // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  using namespace transcribe;
  if (callback == nullptr) {
    g_sink.store(&kSilenced, std::memory_order_release);
  } else {
    // Sinks are never freed: a thread may still be using the previous one, and a process sets its
    // sink a handful of times at most. They stay reachable through the retained list.
    std::lock_guard<std::mutex> lock(g_retained_mutex);
    const Sink* sink = new (std::nothrow) Sink{callback, user_data, g_retained};
    if (sink != nullptr) {
      g_retained = sink;
      g_sink.store(sink, std::memory_order_release);
    }
  }
  ggml_log_set(ggml_forwarder, nullptr);
  transcribe::blocks::set_block_log_sink(block_forwarder, nullptr);
}
