// The runs that print and exit do their work on a thread of their own while the main thread runs the
// GLib default loop (D-Bus replies and the stores' timers need it), in the desktop program and in the
// headless one alike.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>

namespace pravik::startup {

// Runs `work` on a new thread while this thread runs the default loop, which ends once the work
// has. Anything the work throws becomes status 1 and an "error:" line on standard error. Empty when
// the system refused the thread; the work has not run then.
std::optional<int> run_beside_loop(const std::function<int()>& work);

// Ends `loop` from any thread, whether it runs yet or not: a quit asked before the loop starts is
// kept for it, never lost (the loop would then wait for ever).
void quit_when_running(GMainLoop* loop);

}  // namespace pravik::startup
