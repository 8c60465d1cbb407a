// A shareable cancellation token with children: cancelling a token cancels its children, never its
// parent. Waits wake as soon as the token (or an ancestor) is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace pravik::models {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  static std::shared_ptr<CancelToken> create() {
    return std::shared_ptr<CancelToken>(new CancelToken(nullptr));
  }

  std::shared_ptr<CancelToken> child() {
    auto c = std::shared_ptr<CancelToken>(new CancelToken(shared_from_this()));
    std::lock_guard<std::mutex> lock(mutex_);
    children_.push_back(c);
    if (cancelled_.load()) c->cancel();
    return c;
  }

  void cancel() {
    std::vector<std::weak_ptr<CancelToken>> kids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_.store(true);
      kids = children_;
    }
    cv_.notify_all();
    for (auto& k : kids)
      if (auto c = k.lock()) c->cancel();
  }

  bool is_cancelled() const { return cancelled_.load(); }

  // Sleeps up to `d`; true when the token was cancelled by then.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return cancelled_.load(); });
  }

 private:
  explicit CancelToken(std::shared_ptr<CancelToken> parent) : parent_(std::move(parent)) {}

  std::shared_ptr<CancelToken> parent_;  // keeps the parent alive while a child is in use
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<CancelToken>> children_;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

}  // namespace pravik::models
