// Work that touches windows runs on the main thread, which runs the GLib main loop. post_to_main
// queues a job for it (a job posted from the main thread itself runs at once), and run_on_main
// waits for the job's answer with a deadline, so a worker never waits for ever on a busy loop.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace pravik::shell {

// Marks the calling thread as the main thread (start-up calls it once, before the loop runs).
void mark_main_thread();
bool on_main_thread();

// Queues the job on the default main context; false when it could not be queued.
bool post_to_main(std::function<void()> job);

template <class T>
std::optional<T> run_on_main(std::function<T()> job,
                             std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  if (on_main_thread()) return job();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!post_to_main([promise, job = std::move(job)]() { promise->set_value(job()); })) return std::nullopt;
  if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace pravik::shell
