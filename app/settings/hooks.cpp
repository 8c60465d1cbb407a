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
std::vector<Entry> g_hooks;
int g_next_id = 1;
EventEmitter g_emitter;

}  // namespace

int on_setting_changed(std::string field, ChangeHook hook) {
  std::lock_guard lock(g_mutex);
  int id = g_next_id++;
  g_hooks.push_back(Entry{id, std::move(field), std::move(hook)});
  return id;
}

void remove_change_hook(int id) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_hooks, [id](const Entry& e) { return e.id == id; });
}

void notify_setting_changed(std::string_view field, const AppSettings& settings) {
  std::vector<ChangeHook> hooks;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& e : g_hooks)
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
  g_emitter = std::move(emitter);
}

void emit_event(std::string_view event, const OrderedJson& payload) {
  EventEmitter e;
  {
    std::lock_guard lock(g_mutex);
    e = g_emitter;
  }
  if (e) e(event, payload);
}

void clear_hooks() {
  std::lock_guard lock(g_mutex);
  g_hooks.clear();
  g_emitter = nullptr;
}

}  // namespace pravik::settings
