// A recording stand-in for the coordinator and the action table: every Input message with its
// fields and arrival time, every action call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/shortcuts/hooks.h"

namespace pravik::shortcuts::testing {

struct InputMessage {
  std::string binding_id, hotkey_string;
  bool pressed = false;
  ShortcutActivation activation = ShortcutActivation::toggle;
  std::chrono::nanoseconds hold_threshold{0};
  bool skip_debounce = true;
  std::chrono::steady_clock::time_point at;
};

class RecordingCoordinator {
 public:
  void install(ShortcutHooks& h) {
    h.send_input = [this](const std::string& id, const std::string& text, bool pressed, ShortcutActivation a,
                          std::chrono::nanoseconds hold, bool skip) {
      std::lock_guard lock(mutex_);
      messages_.push_back({id, text, pressed, a, hold, skip, std::chrono::steady_clock::now()});
      cv_.notify_all();
    };
  }
  // Waits until `n` messages have come (or the time is up) and gives them all.
  std::vector<InputMessage> wait_for(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, t, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<InputMessage> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InputMessage> messages_;
};

}  // namespace pravik::shortcuts::testing
