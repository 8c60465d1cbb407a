// Log sink of the shared building blocks. The blocks sit below the speech library's core, so they
// cannot call its logger; the core hands its sink down once through set_block_log_sink, and until
// then every line goes to standard error followed by a newline.
#pragma once

namespace transcribe::blocks {

enum BlockLogLevel : int {
  kBlockLogNone = 0,
  kBlockLogInfo = 1,
  kBlockLogWarn = 2,
  kBlockLogError = 3,
  kBlockLogDebug = 4,
};

using BlockLogSink = void (*)(int level, const char* text, void* user_data);

// Installs the sink every block message goes through; null returns to standard error. Safe to call
// while other threads log: they use either the old or the new sink.
void set_block_log_sink(BlockLogSink sink, void* user_data);

// printf-style; the text is cut to 1023 bytes, like the library's own log lines.
void block_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace transcribe::blocks
