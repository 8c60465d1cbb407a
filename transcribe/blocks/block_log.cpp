// The blocks' log sink: one atomic pointer pair, no lock, and a failing sink never reaches the
// code that logged.
#include "blocks/block_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace transcribe::blocks {
namespace {

std::atomic<BlockLogSink> g_sink{nullptr};
std::atomic<void*> g_user{nullptr};

}  // namespace

void set_block_log_sink(BlockLogSink sink, void* user_data) {
  // The user data is published first so a reader that sees the new sink also sees its data.
  g_user.store(user_data, std::memory_order_release);
  g_sink.store(sink, std::memory_order_release);
}

void block_log(int level, const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  BlockLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  try {
    sink(level, text, g_user.load(std::memory_order_acquire));
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

}  // namespace transcribe::blocks
