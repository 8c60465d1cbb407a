// The keyboard listener: turns the desktop's key and mouse-button events into a queue of KeyEvent
// records, keeping its own record of which modifier keys are down (left and right apart). Its input
// source is one of
//   - X11: XInput2 raw events on the root window (every press and release, modifier keys alone too);
//     keys of the suppression set are also grabbed with the X server, so the front application
//     never receives them;
//   - evdev: the keyboards and mice under /dev/input, where the user may read them (X11 and Wayland
//     alike; events are only observed, never swallowed);
//   - a feed that tests and headless runs push physical events into.
// The hotkey manager runs one listener with a suppression set; key capture and the keyboard
// diagnostic run listeners without one and only read the events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "keys/hotkey.h"

namespace pravik::keys {

struct KeyEvent {
  Modifiers modifiers = 0;  // held after this event
  std::optional<Key> key;   // absent for modifier keys
  bool is_key_down = false;
  std::optional<Modifiers> changed_modifier;  // the one bit of a modifier key that went down or up
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The hotkeys whose events are swallowed; shared by the manager (which fills it) and its listener.
class SuppressionSet {
 public:
  void add(const Hotkey& h);
  void remove(const Hotkey& h);
  bool is_suppressed(Modifiers current, std::optional<Key> key) const;
  std::vector<Hotkey> snapshot() const;
  // Called (without the set's lock) after every change; the X11 source moves its grabs then.
  void set_on_change(std::function<void()> fn);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<Hotkey, HotkeyHash> set_;
  std::function<void()> on_change_;
};

// An unbounded first-in-first-out queue with one closing end.
template <class T>
class Channel {
 public:
  enum class Recv { item, empty, timeout, closed };
  void send(T v) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  Recv try_recv(T& out) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Recv::item;
    }
    return closed_ ? Recv::closed : Recv::empty;
  }
  Recv recv_timeout(T& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Recv::item;
    }
    return closed_ ? Recv::closed : Recv::timeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// One physical event as a source sees it, before the modifier tracking.
struct PhysicalEvent {
  enum class Kind { modifier, key, button, caps_lock };
  Kind kind = Kind::key;
  Modifiers modifier = 0;  // modifier: the side bit (Fn included)
  Key key = Key::A;        // key, button
  bool down = false;
  bool repeat = false;  // a held key's repeated press
};

// The tracking rules shared by every source: which modifiers are held, what each physical event
// reports, and whether it is swallowed. Pure, so the rules are tested on recorded events.
class InputTracker {
 public:
  struct Outcome {
    std::optional<KeyEvent> event;
    bool suppress = false;
  };
  explicit InputTracker(std::shared_ptr<SuppressionSet> set = nullptr) : set_(std::move(set)) {}
  // The modifiers and lock already held when the source starts.
  void seed(Modifiers held, bool caps_on) {
    held_ = held;
    caps_on_ = caps_on;
  }
  Outcome apply(const PhysicalEvent& e);
  Modifiers held() const { return held_; }

 private:
  std::shared_ptr<SuppressionSet> set_;
  Modifiers held_ = 0;
  bool caps_on_ = false;
};

// Where a feed listener's events come from: tests push physical events, the listener thread
// decodes them.
class KeyFeed {
 public:
  void push(PhysicalEvent e) { channel_.send(e); }
  void end() { channel_.close(); }
  Channel<PhysicalEvent>& channel() { return channel_; }

 private:
  Channel<PhysicalEvent> channel_;
};

enum class InputSource { automatic, x11, evdev, feed };

struct ListenerOptions {
  InputSource source = InputSource::automatic;
  std::shared_ptr<KeyFeed> feed;  // InputSource::feed
};

// The source chosen by `automatic`: on X11, the display's raw events (evdev only where no display
// answers); on a Wayland desktop, evdev when a keyboard under /dev/input is readable, else none.
InputSource choose_source();

class KeyboardListener {
 public:
  // Blocks until the source has started (or failed: AccessibilityNotGranted when no source can
  // read the keyboard, EventTapCreationFailed with the reason otherwise).
  static KeysResult<std::unique_ptr<KeyboardListener>> create(std::shared_ptr<SuppressionSet> set = nullptr,
                                                              ListenerOptions options = {});
  ~KeyboardListener();
  KeyboardListener(const KeyboardListener&) = delete;
  KeyboardListener& operator=(const KeyboardListener&) = delete;

  using Recv = Channel<KeyEvent>::Recv;
  // Never blocks: item, empty, or closed once the source thread has ended.
  Recv try_recv(KeyEvent& out) { return events_->try_recv(out); }
  Recv recv_timeout(KeyEvent& out, std::chrono::milliseconds timeout) {
    return events_->recv_timeout(out, timeout);
  }
  InputSource source() const { return source_; }

  struct Source;  // the running input source (x11_source.cpp, evdev_source.cpp, listener.cpp)

 private:
  KeyboardListener() = default;
  std::shared_ptr<Channel<KeyEvent>> events_;
  std::unique_ptr<Source> impl_;
  InputSource source_ = InputSource::feed;
};

// Key tables of the sources, exposed for tests and for the shell's grab backend's checks.
std::optional<Key> key_from_evdev(unsigned code);
std::optional<Modifiers> modifier_from_evdev(unsigned code);
std::optional<Key> key_from_keysym(unsigned long keysym);
std::optional<Modifiers> modifier_from_keysym(unsigned long keysym);

// Decodes one evdev input event (type, code, value) into a physical event; nothing for events that
// report nothing (sync, scroll, unknown codes, key releases of unknown keys).
std::optional<PhysicalEvent> decode_evdev(unsigned type, unsigned code, int value);

}  // namespace pravik::keys
