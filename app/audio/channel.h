// A small unbounded multi-producer channel for the recorder's commands and replies. The receiver
// sees the channel closed once every sender is gone; senders see it closed once the receiver is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pravik::audio {

template <class T>
class Channel {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> q;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
    Sender(const Sender& o) : s_(o.s_) {
      if (!s_) return;
      std::lock_guard l(s_->m);
      ++s_->senders;
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard l(s_->m);
        --s_->senders;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }
    // False when the receiver is gone (or this sender is empty).
    bool send(T v) {
      if (!s_) return false;
      {
        std::lock_guard l(s_->m);
        if (!s_->receiver_alive) return false;
        s_->q.push_back(std::move(v));
      }
      s_->cv.notify_all();
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  enum class RecvStatus { ok, empty, closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }
    void close() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      s_->q.clear();
    }
    // Waits without a limit; none once the channel is closed and drained.
    std::optional<T> recv() {
      std::unique_lock l(s_->m);
      s_->cv.wait(l, [&] { return !s_->q.empty() || s_->senders == 0; });
      return pop(l);
    }
    template <class Rep, class Per>
    RecvStatus recv_for(std::chrono::duration<Rep, Per> d, std::optional<T>& out) {
      std::unique_lock l(s_->m);
      s_->cv.wait_for(l, d, [&] { return !s_->q.empty() || s_->senders == 0; });
      return status(l, out);
    }
    RecvStatus try_recv(std::optional<T>& out) {
      std::unique_lock l(s_->m);
      return status(l, out);
    }

   private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
      if (s_->q.empty()) return std::nullopt;
      T v = std::move(s_->q.front());
      s_->q.pop_front();
      return v;
    }
    RecvStatus status(std::unique_lock<std::mutex>& l, std::optional<T>& out) {
      out = pop(l);
      if (out) return RecvStatus::ok;
      return s_->senders == 0 ? RecvStatus::closed : RecvStatus::empty;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

struct Unit {};

}  // namespace pravik::audio
