// Presses, releases and shortcut keys while recording, from XInput2's raw events on the root window
// (raw events reach us whichever window has the focus). Keys are looked at only while Control or
// Super is held, so typed text is never seen.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/result.h"

typedef struct _XDisplay Display;

namespace recorder {

struct InputNote {
  enum class Kind { press, release, key } kind;
  int x = 0, y = 0;   // root pixels of the pointer
  std::string label;  // for keys: "Ctrl+S"
  double when = 0;    // steady seconds
};

class InputWatcher {
 public:
  using Sink = std::function<void(const InputNote&)>;
  ~InputWatcher();
  pravik::Status open(bool keys);
  // Fails when the system gives no thread for the watching.
  pravik::Status start(Sink sink);
  void stop();

 private:
  void run();
  Display* dpy_ = nullptr;
  int opcode_ = 0;
  bool keys_ = false;
  Sink sink_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace recorder
