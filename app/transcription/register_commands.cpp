// Binds the transcription manager's commands; the manager is managed state.
#include "app/transcription/register_commands.h"

#include "app/settings/json_form.h"
#include "app/settings/settings.h"
#include "app/transcription/descriptions.h"
#include "app/transcription/transcription_manager.h"

namespace pravik::transcription {

using commands::CommandRegistry;
using commands::Json;
using commands::State;

using pravik::transcription::TranscriptionManager;

void register_transcription_commands(CommandRegistry& r) {
  describe_transcription_types(r.types());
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
    return commands::page_json(tm->get_model_load_status());
  });
  r.bind("unload_model_manually", [](State<TranscriptionManager> tm) -> Status {
    tm->unload_model();
    return {};
  });
}

}  // namespace pravik::transcription
