// The key-library backend's manager thread, its request and answer, and key capture.
#include "app/shortcuts/vakro_keys_backend.h"

#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/settings/defaults.h"
#include "app/settings/settings.h"
#include "app/shortcuts/dispatch.h"
#include "app/shortcuts/handler.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "keys/manager.h"

namespace pravik::shortcuts {

namespace {
constexpr std::string_view kTarget = log::app_target<"shortcut::vakro_keys">;

struct RegisterCmd {
  std::string binding_id, hotkey_string;
  std::shared_ptr<keys::Channel<Status>> reply;
};
struct UnregisterCmd {
  std::string binding_id;
  std::shared_ptr<keys::Channel<Status>> reply;
};
struct ShutdownCmd {};
struct WakeCmd {};  // hotkey events are waiting
using ManagerCommand = std::variant<RegisterCmd, UnregisterCmd, ShutdownCmd, WakeCmd>;

std::mutex g_options_mutex;
keys::ListenerOptions g_options;
}  // namespace

struct VakroKeysState {
  std::mutex command_mutex;
  std::shared_ptr<keys::Channel<ManagerCommand>> commands = std::make_shared<keys::Channel<ManagerCommand>>();
  std::mutex thread_mutex;
  std::optional<std::thread> manager_thread;
  std::thread::id manager_thread_id;
  // Tables of the manager thread alone.
  std::unique_ptr<keys::HotkeyManager> manager;
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> hotkey_to_binding;
  std::unordered_map<std::string, keys::HotkeyId> binding_to_hotkey;
  // The bindings that hold keys now, readable from any thread.
  std::mutex live_mutex;
  std::set<std::string> live;
  // Key capture.
  std::mutex capture_mutex;
  std::unique_ptr<keys::KeyboardListener> recording_listener;
  std::optional<std::string> recording_binding_id;
  std::string recording_window;
  std::atomic<bool> is_recording{false};
  std::shared_ptr<std::atomic<bool>> recording_loop_running = std::make_shared<std::atomic<bool>>(false);

  ~VakroKeysState() {
    recording_loop_running->store(false, std::memory_order_release);
    is_recording.store(false, std::memory_order_release);
    {
      std::lock_guard lock(command_mutex);
      commands->send(ShutdownCmd{});
    }
    std::lock_guard lock(thread_mutex);
    if (manager_thread && manager_thread->joinable()) manager_thread->join();
  }

  Status serve_register(const std::string& binding_id, const std::string& hotkey_string) {
    auto hotkey = keys::parse_hotkey(hotkey_string);
    if (!hotkey) return make_error("Failed to parse hotkey '" + hotkey_string + "': " + hotkey.message());
    // A binding registered under other keys gives them up first, so they stop reaching the handler.
    if (auto it = binding_to_hotkey.find(binding_id); it != binding_to_hotkey.end()) {
      if (manager->unregister(it->second).ok()) hotkey_to_binding.erase(it->second.value);
      binding_to_hotkey.erase(it);
      set_live(binding_id, false);
    }
    auto id = manager->register_hotkey(*hotkey);
    if (!id) return make_error("Failed to register hotkey: " + id.message());
    binding_to_hotkey[binding_id] = *id;
    hotkey_to_binding[id->value] = {binding_id, hotkey_string};
    set_live(binding_id, true);
    log::debug(kTarget, "Registered vakro-keys shortcut: {} -> {}", binding_id, keys::debug_string(*hotkey));
    return {};
  }

  Status serve_unregister(const std::string& binding_id) {
    auto it = binding_to_hotkey.find(binding_id);
    if (it == binding_to_hotkey.end()) return {};
    const keys::HotkeyId id = it->second;
    binding_to_hotkey.erase(it);
    set_live(binding_id, false);
    if (auto r = manager->unregister(id); !r)
      return make_error("Failed to unregister hotkey: " + r.message());
    hotkey_to_binding.erase(id.value);
    log::debug(kTarget, "Unregistered vakro-keys shortcut: {}", binding_id);
    return {};
  }

  void run(std::shared_ptr<keys::Channel<Status>> ready) {
    log::info(kTarget, "vakro-keys manager thread started");
    auto m = keys::HotkeyManager::create(listener_options());
    if (!m) {
      std::string text = "Failed to create HotkeyManager: " + m.message();
      log::error(kTarget, "{}", text);
      ready->send(make_error(text));
      return;
    }
    manager = std::move(*m);
    // Hotkey events wake the thread at once; the wait for commands below is only a safety net.
    manager->set_event_notifier([cmds = commands] { cmds->send(WakeCmd{}); });
    ready->send(Status{});
    for (;;) {
      keys::HotkeyEvent e;
      while (manager->try_recv(e) == keys::HotkeyManager::Recv::item) {
        auto it = hotkey_to_binding.find(e.id.value);
        if (it == hotkey_to_binding.end()) continue;
        const bool pressed = e.state == keys::HotkeyState::Pressed;
        log::debug(kTarget, "vakro-keys event: binding={}, hotkey={}, state={}", it->second.first,
                   it->second.second, pressed ? "Pressed" : "Released");
        // Copies: the handler may move this very binding (served inline, see above).
        const auto [binding_id, text] = it->second;
        handle_shortcut_event(binding_id, text, pressed);
      }
      ManagerCommand cmd;
      auto st = commands->recv_timeout(cmd, std::chrono::milliseconds(10));
      if (st == keys::Channel<ManagerCommand>::Recv::timeout) continue;
      if (st == keys::Channel<ManagerCommand>::Recv::closed) {
        log::info(kTarget, "Command channel disconnected, shutting down");
        break;
      }
      if (auto* r = std::get_if<RegisterCmd>(&cmd)) {
        r->reply->send(serve_register(r->binding_id, r->hotkey_string));
      } else if (auto* u = std::get_if<UnregisterCmd>(&cmd)) {
        u->reply->send(serve_unregister(u->binding_id));
      } else if (std::holds_alternative<WakeCmd>(cmd)) {
        continue;
      } else {
        log::info(kTarget, "vakro-keys manager thread shutting down");
        break;
      }
    }
    log::info(kTarget, "vakro-keys manager thread stopped");
    hotkey_to_binding.clear();
    binding_to_hotkey.clear();
    {
      std::lock_guard lock(live_mutex);
      live.clear();
    }
    manager.reset();
  }

  void set_live(const std::string& binding_id, bool on) {
    std::lock_guard lock(live_mutex);
    if (on)
      live.insert(binding_id);
    else
      live.erase(binding_id);
  }

  bool on_manager_thread() const { return std::this_thread::get_id() == manager_thread_id; }
};

namespace {

std::mutex g_state_mutex;
std::shared_ptr<VakroKeysState> g_state;

void emit_key_event(const std::string& window, const keys::KeyEvent& e) {
  using namespace keys::mods;
  commands::KeyEventPayload payload;
  if ((e.modifiers & kCtrl) == kCtrl) payload.modifiers.emplace_back("ctrl");
  if ((e.modifiers & kAlt) == kAlt) payload.modifiers.emplace_back("alt");
  if ((e.modifiers & kShift) == kShift) payload.modifiers.emplace_back("shift");
  if ((e.modifiers & kSuper) == kSuper) payload.modifiers.emplace_back("super");
  if (e.modifiers & kFn) payload.modifiers.emplace_back("fn");
  if (e.key) payload.key = std::string(keys::key_name(*e.key));
  payload.is_key_down = e.is_key_down;
  auto h = keys::make_hotkey(e.modifiers, e.key);
  payload.hotkey_string = h ? keys::to_shortcut_string(*h) : std::string();
  if (Status st = commands::emit_to<commands::ev::VakroKeys>(window, payload); !st)
    log::error(kTarget, "Failed to emit key event: {}", st.message());
}

void run_key_recording_loop(std::weak_ptr<VakroKeysState> weak, std::shared_ptr<std::atomic<bool>> running) {
  while (running->load(std::memory_order_acquire)) {
    auto state = weak.lock();
    if (!state) break;
    std::optional<keys::KeyEvent> event;
    std::string window;
    {
      std::lock_guard lock(state->capture_mutex);
      keys::KeyEvent e;
      if (state->recording_listener &&
          state->recording_listener->try_recv(e) == keys::KeyboardListener::Recv::item)
        event = e;
      window = state->recording_window;
    }
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    emit_key_event(window, *event);
  }
  log::debug(kTarget, "Recording loop ended");
}

}  // namespace

void set_listener_options(keys::ListenerOptions options) {
  std::lock_guard lock(g_options_mutex);
  g_options = std::move(options);
}

keys::ListenerOptions listener_options() {
  std::lock_guard lock(g_options_mutex);
  return g_options;
}

std::shared_ptr<VakroKeysState> vakro_keys_state() {
  std::lock_guard lock(g_state_mutex);
  return g_state;
}

void reset_vakro_keys_for_tests() {
  std::shared_ptr<VakroKeysState> old;
  {
    std::lock_guard lock(g_state_mutex);
    old = std::move(g_state);
  }
}

Status register_vakro_keys_shortcut(VakroKeysState& state, const settings::ShortcutBinding& binding) {
  if (state.on_manager_thread()) return state.serve_register(binding.id, binding.current_binding);
  auto reply = std::make_shared<keys::Channel<Status>>();
  {
    std::lock_guard lock(state.command_mutex);
    state.commands->send(RegisterCmd{binding.id, binding.current_binding, reply});
  }
  Status answer;
  if (reply->recv_timeout(answer, std::chrono::hours(24 * 365)) != keys::Channel<Status>::Recv::item)
    return make_error("Failed to receive register response");
  return answer;
}

Status unregister_vakro_keys_shortcut(VakroKeysState& state, const std::string& binding_id) {
  if (state.on_manager_thread()) return state.serve_unregister(binding_id);
  auto reply = std::make_shared<keys::Channel<Status>>();
  {
    std::lock_guard lock(state.command_mutex);
    state.commands->send(UnregisterCmd{binding_id, reply});
  }
  Status answer;
  if (reply->recv_timeout(answer, std::chrono::hours(24 * 365)) != keys::Channel<Status>::Recv::item)
    return make_error("Failed to receive unregister response");
  return answer;
}

bool vakro_keys_listens_for(const std::string& binding_id) {
  auto state = vakro_keys_state();
  if (!state) return false;
  std::lock_guard lock(state->live_mutex);
  return state->live.contains(binding_id);
}

Status register_vakro_keys_binding(const settings::ShortcutBinding& binding) {
  auto state = vakro_keys_state();
  if (!state) return make_error("VakroKeysState not initialized");
  return register_vakro_keys_shortcut(*state, binding);
}

Status unregister_vakro_keys_binding(const settings::ShortcutBinding& binding) {
  auto state = vakro_keys_state();
  if (!state) return make_error("VakroKeysState not initialized");
  return unregister_vakro_keys_shortcut(*state, binding.id);
}

Status init_vakro_keys_shortcuts() {
  auto state = std::make_shared<VakroKeysState>();
  auto ready = std::make_shared<keys::Channel<Status>>();
  {
    std::lock_guard lock(state->thread_mutex);
    state->manager_thread = try_start_thread("the shortcut keys", [raw = state.get(), ready] {
      raw->run(ready);
      // A thread that ended before its state was published closes its channel for late requests.
      raw->commands->close();
    });
    if (!state->manager_thread)
      return make_error(
          "The shortcut keys need a thread of their own, and the system refused it (a limit on "
          "processes or threads); they work after a restart with more room.");
    state->manager_thread_id = state->manager_thread->get_id();
  }
  Status started;
  if (ready->recv_timeout(started, std::chrono::hours(24 * 365)) != keys::Channel<Status>::Recv::item)
    started = make_error("vakro-keys manager thread exited during init");
  if (!started.ok()) {
    std::lock_guard lock(state->thread_mutex);
    state->manager_thread->join();
    state->manager_thread.reset();
    return started;
  }
  const auto defaults = settings::get_default_settings().bindings;
  const settings::AppSettings stored = settings::load_settings();
  for (const auto& [id, def] : settings::default_bindings()) {
    if (id == kCancelId) continue;
    if (id == kPostProcessId && !stored.post_process_enabled) continue;
    auto it = stored.bindings.find(id);
    const settings::ShortcutBinding b = it != stored.bindings.end() ? it->second : def;
    if (Status st = register_vakro_keys_shortcut(*state, b); !st)
      log::error(kTarget, "Failed to register vakro-keys shortcut {} during init: {}", id, st.message());
  }
  (void)defaults;
  {
    std::lock_guard lock(g_state_mutex);
    if (g_state) {
      // The running backend stays in charge; this one stops when it goes out of scope.
      log::info(kTarget, "vakro-keys shortcuts initialized");
      return {};
    }
    g_state = state;
  }
  log::info(kTarget, "vakro-keys shortcuts initialized");
  return {};
}

bool key_capture_running() {
  auto state = vakro_keys_state();
  return state && state->is_recording.load(std::memory_order_acquire);
}

Status start_vakro_keys_recording(const std::string& binding_id, const std::string& window_label) {
  if (settings::load_settings().keyboard_implementation != settings::KeyboardImplementation::vakro_keys)
    return make_error("vakro-keys is not the active keyboard implementation");
  // Secure Input has no counterpart here: nothing ever blocks a capture for it.
  auto state = vakro_keys_state();
  if (!state) return make_error("VakroKeysState not initialized");
  // The keys go to the asking window alone; a page outside any window has nowhere to receive them.
  if (window_label.empty()) return make_error("Recording a shortcut needs a window to show it in");
  if (state->is_recording.load(std::memory_order_acquire)) return make_error("Already recording");
  suspend_all_shortcuts();
  auto listener = keys::KeyboardListener::create(nullptr, listener_options());
  if (!listener) {
    resume_all_shortcuts();
    return make_error("Failed to create keyboard listener: " + listener.message());
  }
  {
    std::lock_guard lock(state->capture_mutex);
    state->recording_listener = std::move(*listener);
    state->recording_binding_id = binding_id;
    state->recording_window = window_label;
  }
  state->is_recording.store(true, std::memory_order_release);
  state->recording_loop_running->store(true, std::memory_order_release);
  if (!try_detach_thread("recording a shortcut", [weak = std::weak_ptr<VakroKeysState>(state),
                                                  running = state->recording_loop_running] {
        run_key_recording_loop(weak, running);
      })) {
    state->is_recording.store(false, std::memory_order_release);
    state->recording_loop_running->store(false, std::memory_order_release);
    return make_error("The shortcut cannot be recorded now: the system refused a thread for it");
  }
  log::debug(kTarget, "Started vakro-keys recording mode");
  return {};
}

Status stop_vakro_keys_recording() {
  if (settings::load_settings().keyboard_implementation != settings::KeyboardImplementation::vakro_keys)
    return make_error("vakro-keys is not the active keyboard implementation");
  auto state = vakro_keys_state();
  if (!state) return make_error("VakroKeysState not initialized");
  state->is_recording.store(false, std::memory_order_release);
  state->recording_loop_running->store(false, std::memory_order_release);
  std::unique_ptr<keys::KeyboardListener> old;
  {
    std::lock_guard lock(state->capture_mutex);
    old = std::move(state->recording_listener);
    state->recording_binding_id.reset();
    state->recording_window.clear();
  }
  old.reset();
  log::debug(kTarget, "Stopped vakro-keys recording mode");
  resume_all_shortcuts();
  return {};
}

void on_window_unfocused(const std::string& label) {
  auto state = vakro_keys_state();
  if (!state || !state->is_recording.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(state->capture_mutex);
    if (state->recording_window != label) return;
  }
  log::info(kTarget, "The window recording a shortcut lost the focus; the recording stops.");
  (void)stop_vakro_keys_recording();
}

}  // namespace pravik::shortcuts
