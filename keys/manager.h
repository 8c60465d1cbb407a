// The hotkey manager: a table of registered hotkeys, each under an id of its own, one listener whose
// suppression set always holds exactly those hotkeys, and a thread that turns the listener's events
// into one Pressed and one Released per hotkey, whatever key repeat arrives in between.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "keys/listener.h"

namespace pravik::keys {

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state = HotkeyState::Pressed;
};

class HotkeyManager {
 public:
  // Fails with the listener's error; then no thread is left running.
  static KeysResult<std::unique_ptr<HotkeyManager>> create(ListenerOptions options = {});
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  KeysResult<HotkeyId> register_hotkey(const Hotkey& hotkey);
  KeysResult<bool> unregister(HotkeyId id);

  using Recv = Channel<HotkeyEvent>::Recv;
  Recv try_recv(HotkeyEvent& out) { return events_->try_recv(out); }
  Recv recv_timeout(HotkeyEvent& out, std::chrono::milliseconds t) { return events_->recv_timeout(out, t); }

  // Called after new events were queued (from the manager thread), so a consumer that waits on
  // something else as well can wake at once instead of polling.
  void set_event_notifier(std::function<void()> notify);

  // Which source the listener reads.
  InputSource source() const { return source_; }

 private:
  HotkeyManager() = default;
  void run(std::unique_ptr<KeyboardListener> listener);

  std::mutex mutex_;
  std::map<HotkeyId, Hotkey> registered_;
  std::set<HotkeyId> active_;
  std::uint32_t next_id_ = 0;
  std::function<void()> notify_;
  std::shared_ptr<SuppressionSet> set_ = std::make_shared<SuppressionSet>();
  std::shared_ptr<Channel<HotkeyEvent>> events_ = std::make_shared<Channel<HotkeyEvent>>();
  std::atomic<bool> running_{true};
  std::thread thread_;
  InputSource source_ = InputSource::feed;
};

}  // namespace pravik::keys
