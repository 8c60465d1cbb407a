// Binds the transcription manager's commands; the manager is managed state.
#include "commands/transcription/register.h"

#include "managers/transcription/manager/transcription_manager.h"
#include "settings/json_form.h"
#include "settings/settings.h"

namespace pravik::commands::transcription {

using pravik::transcription::TranscriptionManager;

void register_transcription_commands(CommandRegistry& r) {
  // The watcher reads the new limit at its next poll; nothing is unloaded at once.
  r.bind("set_model_unload_timeout", [](settings::ModelUnloadTimeout timeout) -> Status {
    auto written = settings::update_settings([&](settings::AppSettings& s) -> Status {
      s.model_unload_timeout = timeout;
      return {};
    });
    if (!written) return written.error();
    return {};
  });
  r.bind("get_model_load_status", [](State<TranscriptionManager> tm) -> Json {
    return Json::parse(tm->get_model_load_status().dump());
  });
  r.bind("unload_model_manually", [](State<TranscriptionManager> tm) -> Status {
    tm->unload_model();
    return {};
  });
}

}  // namespace pravik::commands::transcription
