// Waits for a condition a display test cannot be told about: another process, a window, a file.
// The limit is generous because the suite runs side by side on a busy machine; the wait ends as
// soon as the condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pravik::testing {

inline bool wait_until(const std::function<bool()>& ok,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace pravik::testing
