// Collects the speech library's log lines while it lives, for tests that check what a refusal says.
#pragma once

#include <mutex>
#include <string>

#include "transcribe.h"

namespace transcribe_test {

struct LogCapture {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void sink(int, const char* msg, void*) {
    std::lock_guard<std::mutex> lock(mutex());
    text() += msg;
    text() += "\n";
  }
  LogCapture() {
    text().clear();
    transcribe_log_set(&LogCapture::sink, nullptr);
  }
  ~LogCapture() { transcribe_log_set(nullptr, nullptr); }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex());
    return text();
  }
};

}  // namespace transcribe_test
