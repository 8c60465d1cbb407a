// Threads that start-up leaves running beside the main loop (sweeps, warm-ups, device probes) and that
// the process waits for before it ends: static destructors must never run under a thread still using
// what they destroy.
#pragma once

#include <chrono>
#include <functional>

namespace pravik {

// Runs `job` on a new thread that wait_for_tracked_threads waits for. Throws std::system_error, as
// std::thread does, when no thread can be made.
void start_tracked_thread(std::function<void()> job);

// Waits at most `limit` for every tracked thread to finish; true when none runs any more.
bool wait_for_tracked_threads(std::chrono::milliseconds limit);

// Ends the process with `code`: after the tracked threads have finished, through exit; when they
// have not within `limit`, at once with _Exit, so that nothing is destroyed under them. The caller
// has saved what must be saved.
[[noreturn]] void end_process(int code, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace pravik
