// The registry of setting-change hooks and the page event emitter.
#include "app/settings/hooks.h"

#include <mutex>
#include <vector>

#include "base/log.h"

namespace pravik::settings {
namespace {

struct Entry {
  int id;
  std::string field;
  ChangeHook hook;
};

std::mutex g_mutex;
int g_next_id = 1;
// Never destroyed: settings change on worker threads that may still run while the process ends.
std::vector<Entry>& hook_entries() {
  static auto* entries = new std::vector<Entry>;
  return *entries;
}
EventEmitter& emitter_slot() {
  static auto* e = new EventEmitter;
  return *e;
}

}  // namespace

int on_setting_changed(std::string field, ChangeHook hook) {
  std::lock_guard lock(g_mutex);
  int id = g_next_id++;
  hook_entries().push_back(Entry{id, std::move(field), std::move(hook)});
  return id;
}

void remove_change_hook(int id) {
  std::lock_guard lock(g_mutex);
  std::erase_if(hook_entries(), [id](const Entry& e) { return e.id == id; });
}

void notify_setting_changed(std::string_view field, const AppSettings& settings) {
  std::vector<ChangeHook> hooks;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& e : hook_entries())
      if (e.field == field) hooks.push_back(e.hook);
  }
  for (auto& h : hooks) {
    try {
      h(settings);
    } catch (const std::exception& e) {
      log::error(log::app_target<"settings">, "A handler of the setting {} failed: {}", field, e.what());
    }
  }
}

void set_event_emitter(EventEmitter emitter) {
  std::lock_guard lock(g_mutex);
  emitter_slot() = std::move(emitter);
}

void emit_event(const commands::PageEvent& event) {
  EventEmitter e;
  {
    std::lock_guard lock(g_mutex);
    e = emitter_slot();
  }
  if (e) e(event);
}

void clear_hooks() {
  std::lock_guard lock(g_mutex);
  hook_entries().clear();
  emitter_slot() = nullptr;
}

}  // namespace pravik::settings
