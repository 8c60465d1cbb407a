// The listener's shared parts: the suppression set, the modifier tracking, the choice of source and
// the feed source that tests drive.
#include "keys/listener.h"

#include <cstdlib>
#include <cstring>

#include "base/tracked_threads.h"
#include "keys/sources_internal.h"

namespace pravik::keys {

void SuppressionSet::add(const Hotkey& h) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (!set_.insert(h).second) return;
    notify = on_change_;
  }
  if (notify) notify();
}

void SuppressionSet::remove(const Hotkey& h) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (set_.erase(h) == 0) return;
    notify = on_change_;
  }
  if (notify) notify();
}

bool SuppressionSet::is_suppressed(Modifiers current, std::optional<Key> key) const {
  std::lock_guard lock(mutex_);
  for (const auto& h : set_)
    if (h.key == key && matches(h.modifiers, current)) return true;
  return false;
}

std::vector<Hotkey> SuppressionSet::snapshot() const {
  std::lock_guard lock(mutex_);
  return {set_.begin(), set_.end()};
}

void SuppressionSet::set_on_change(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(fn);
}

InputTracker::Outcome InputTracker::apply(const PhysicalEvent& e) {
  Outcome out;
  auto suppressed = [&](std::optional<Key> key) { return set_ && set_->is_suppressed(held_, key); };
  switch (e.kind) {
    case PhysicalEvent::Kind::modifier:
      if (e.repeat) return out;  // a held modifier repeats on evdev; it reports once
      if (e.down) {
        held_ |= e.modifier;
        out.suppress = suppressed(std::nullopt);
      } else {
        held_ &= ~e.modifier;
      }
      out.event = KeyEvent{held_, std::nullopt, e.down, e.modifier};
      return out;
    case PhysicalEvent::Kind::key:
      out.suppress = suppressed(e.key);
      out.event = KeyEvent{held_, e.key, e.down, std::nullopt};
      return out;
    case PhysicalEvent::Kind::button:
      // A plain left or right click is the user's own; only the other buttons count bare.
      if ((e.key == Key::MouseLeft || e.key == Key::MouseRight) && held_ == 0) return out;
      out.event = KeyEvent{held_, e.key, e.down, std::nullopt};
      return out;
    case PhysicalEvent::Kind::caps_lock:
      // Caps Lock reports the lock turning on (down) and off (up), at its presses.
      if (!e.down || e.repeat) return out;
      caps_on_ = !caps_on_;
      out.suppress = suppressed(Key::CapsLock);
      out.event = KeyEvent{held_, Key::CapsLock, caps_on_, std::nullopt};
      return out;
  }
  return out;
}

namespace {

bool wayland_session() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wd && *wd) || (type && std::strcmp(type, "wayland") == 0);
}

struct FeedSource : KeyboardListener::Source {
  std::shared_ptr<KeyFeed> feed;
  std::shared_ptr<Channel<KeyEvent>> events;
  InputTracker tracker;
  std::atomic<bool> running{true};
  std::thread thread;

  FeedSource(std::shared_ptr<KeyFeed> f, std::shared_ptr<Channel<KeyEvent>> ev,
             std::shared_ptr<SuppressionSet> set)
      : feed(std::move(f)), events(std::move(ev)), tracker(std::move(set)) {
    // Without a thread the feed's listener ends at once, as a closed feed's does.
    auto t = try_start_thread("a key feed's listener", [this] {
      while (running.load()) {
        PhysicalEvent e;
        auto st = feed->channel().recv_timeout(e, std::chrono::milliseconds(20));
        if (st == Channel<PhysicalEvent>::Recv::closed) break;
        if (st != Channel<PhysicalEvent>::Recv::item) continue;
        if (auto o = tracker.apply(e); o.event) events->send(*o.event);
      }
      events->close();
    });
    if (t)
      thread = std::move(*t);
    else
      events->close();
  }
  ~FeedSource() override {
    running = false;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

InputSource choose_source() {
  const bool evdev = evdev_keyboard_readable();
  if (evdev && wayland_session()) return InputSource::evdev;
  // On a Wayland desktop the X server (Xwayland) only sees keys typed into X programs, which
  // would make shortcuts work in some windows and silently not in others.
  if (!wayland_session() && x11_available()) return InputSource::x11;
  if (evdev) return InputSource::evdev;
  return InputSource::automatic;  // nothing can read the keyboard
}

KeysResult<std::unique_ptr<KeyboardListener>> KeyboardListener::create(std::shared_ptr<SuppressionSet> set,
                                                                       ListenerOptions options) {
  InputSource source = options.source;
  if (source == InputSource::automatic) source = choose_source();
  auto events = std::make_shared<Channel<KeyEvent>>();
  std::unique_ptr<KeyboardListener> listener(new KeyboardListener());
  listener->events_ = events;
  listener->source_ = source;
  switch (source) {
    case InputSource::automatic:
      return VakroKeysError{VakroKeysError::Kind::AccessibilityNotGranted, {}, {}};
    case InputSource::feed: {
      if (!options.feed)
        return VakroKeysError{VakroKeysError::Kind::EventTapCreationFailed, "No key feed was given", {}};
      listener->impl_ = std::make_unique<FeedSource>(options.feed, events, std::move(set));
      return listener;
    }
    case InputSource::x11: {
      auto s = start_x11_source(events, std::move(set));
      if (!s) return s.error();
      listener->impl_ = std::move(*s);
      return listener;
    }
    case InputSource::evdev: {
      auto s = start_evdev_source(events, std::move(set));
      if (!s) return s.error();
      listener->impl_ = std::move(*s);
      return listener;
    }
  }
  return VakroKeysError{VakroKeysError::Kind::AccessibilityNotGranted, {}, {}};
}

KeyboardListener::~KeyboardListener() = default;

}  // namespace pravik::keys
