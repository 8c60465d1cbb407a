// The model check on focus (see model_check.h): at most one check thread, and focus gains during a
// check folded into one more pass. The state outlives a check still running at exit.
#include "app/transcript/model_check.h"

#include <mutex>
#include <thread>

#include "app/models/model_manager.h"
#include "app/settings/settings.h"
#include "base/tracked_threads.h"

namespace pravik::transcript {

namespace {

struct CheckState {
  std::mutex lock;
  ModelCheckHooks hooks;
  bool running = false;
  bool pending = false;
};
CheckState& state() {
  static CheckState* s = new CheckState;  // outlives a worker still running at exit
  return *s;
}

ModelCheckHooks current_hooks() {
  std::lock_guard g(state().lock);
  ModelCheckHooks h = state().hooks;
  if (!h.selected_model) h.selected_model = [] { return settings::load_settings().selected_model; };
  return h;
}

}  // namespace

void set_model_check_hooks(ModelCheckHooks hooks) {
  std::lock_guard g(state().lock);
  state().hooks = std::move(hooks);
}

void recheck_selected_model() {
  const ModelCheckHooks h = current_hooks();
  const std::string id = h.selected_model();
  if (id.empty()) return;
  auto manager = h.model_manager ? h.model_manager() : nullptr;
  if (!manager) return;
  auto info = manager->get_model_info(id);
  if (!info) return;
  // The on-disk check marks a model whose file has gone unavailable and tells the pages.
  if (info->is_downloaded && !info->is_downloading) (void)manager->resolve_model_for_load(id);
}

void main_window_gained_focus() {
  auto& s = state();
  {
    std::lock_guard g(s.lock);
    s.pending = true;
    if (s.running) return;
    s.running = true;
  }
  if (!try_detach_thread("the model check", [&s] {
        for (;;) {
          {
            std::lock_guard g(s.lock);
            if (!s.pending) {
              s.running = false;
              return;
            }
            s.pending = false;
          }
          recheck_selected_model();
        }
      })) {
    std::lock_guard g(s.lock);
    s.running = false;
  }
}

bool model_check_running() {
  std::lock_guard g(state().lock);
  return state().running;
}

}  // namespace pravik::transcript
