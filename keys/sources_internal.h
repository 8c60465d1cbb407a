// The input sources behind KeyboardListener, one per file; each runs one thread that decodes its
// raw events through an InputTracker into the listener's queue and closes the queue when it ends.
#pragma once

#include <memory>

#include "keys/listener.h"

namespace pravik::keys {

struct KeyboardListener::Source {
  virtual ~Source() = default;  // stops the thread and waits for it
};

using SourcePtr = std::unique_ptr<KeyboardListener::Source>;

KeysResult<SourcePtr> start_x11_source(std::shared_ptr<Channel<KeyEvent>> events,
                                       std::shared_ptr<SuppressionSet> set);
KeysResult<SourcePtr> start_evdev_source(std::shared_ptr<Channel<KeyEvent>> events,
                                         std::shared_ptr<SuppressionSet> set);
// Whether some keyboard under /dev/input can be opened for reading.
bool evdev_keyboard_readable();
// Whether an X11 display with XInput2 answers.
bool x11_available();

}  // namespace pravik::keys
