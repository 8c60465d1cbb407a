// The check, each time the main window gains focus, that the selected speech model is still whole on
// disk: when its file or folder has gone, the model manager marks it unavailable and tells the pages.
// Focus gains that come while a check runs are folded into one more check, so quick switching never
// piles up threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pravik::models {
class ModelManager;
}

namespace pravik::transcript {

struct ModelCheckHooks {
  std::function<std::string()> selected_model;                           // default: the settings
  std::function<std::shared_ptr<models::ModelManager>()> model_manager;  // none: nothing is checked
};
void set_model_check_hooks(ModelCheckHooks hooks);

// The check itself, on the calling thread.
void recheck_selected_model();

// From the main window's focus event: starts the check worker, or asks a running one for one more
// pass.
void main_window_gained_focus();

// Whether a check worker is running (for tests).
bool model_check_running();

}  // namespace pravik::transcript
