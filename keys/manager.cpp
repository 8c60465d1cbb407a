// The hotkey manager's table and matching thread. Lock order: the manager's state, then the
// suppression set (which the listener's source takes on its own).
#include "keys/manager.h"

#include <vector>

#include "base/tracked_threads.h"

namespace pravik::keys {

KeysResult<std::unique_ptr<HotkeyManager>> HotkeyManager::create(ListenerOptions options) {
  std::unique_ptr<HotkeyManager> m(new HotkeyManager());
  auto listener = KeyboardListener::create(m->set_, std::move(options));
  if (!listener) return listener.error();
  m->source_ = (*listener)->source();
  auto t = try_start_thread("the hotkeys' matching",
                            [raw = m.get(), l = std::move(*listener)]() mutable { raw->run(std::move(l)); });
  if (!t)
    return VakroKeysError{VakroKeysError::Kind::EventTapCreationFailed,
                          "The system gave no thread to listen to the keyboard with",
                          {}};
  m->thread_ = std::move(*t);
  return m;
}

HotkeyManager::~HotkeyManager() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

KeysResult<HotkeyId> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, h] : registered_)
    if (h == hotkey)
      return VakroKeysError{
          VakroKeysError::Kind::AlreadyRegistered, display(hotkey) + " (id: " + to_string(id) + ")", {}};
  HotkeyId id{next_id_++};
  registered_.emplace(id, hotkey);
  set_->add(hotkey);
  return id;
}

KeysResult<bool> HotkeyManager::unregister(HotkeyId id) {
  std::lock_guard lock(mutex_);
  auto it = registered_.find(id);
  if (it == registered_.end()) return VakroKeysError{VakroKeysError::Kind::HotkeyNotFound, {}, id};
  set_->remove(it->second);
  registered_.erase(it);
  active_.erase(id);  // no Released goes out for it, now or later
  return true;
}

void HotkeyManager::set_event_notifier(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void HotkeyManager::run(std::unique_ptr<KeyboardListener> listener) {
  while (running_.load()) {
    KeyEvent e;
    auto st = listener->recv_timeout(e, std::chrono::milliseconds(100));
    if (st == KeyboardListener::Recv::closed) break;
    if (st != KeyboardListener::Recv::item) continue;
    std::unique_lock lock(mutex_);
    std::vector<HotkeyEvent> out;
    if (e.is_key_down) {
      for (const auto& [id, h] : registered_) {
        if (h.key == e.key && matches(h.modifiers, e.modifiers) && !active_.count(id)) {
          active_.insert(id);
          out.push_back({id, HotkeyState::Pressed});
        }
      }
    } else {
      for (const auto& [id, h] : registered_) {
        if (!active_.count(id)) continue;
        const bool released = e.key ? h.key == e.key : !matches(h.modifiers, e.modifiers);
        if (released) {
          active_.erase(id);
          out.push_back({id, HotkeyState::Released});
        }
      }
    }
    for (const auto& ev : out) events_->send(ev);
    auto notify = out.empty() ? nullptr : notify_;
    lock.unlock();
    if (notify) notify();
  }
  events_->close();
  listener.reset();
}

}  // namespace pravik::keys
