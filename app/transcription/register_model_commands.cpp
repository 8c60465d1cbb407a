// Registry bindings of the model commands: each body takes its managed state and calls the plain
// function; records go out in their JSON forms.
#include "app/transcription/register_model_commands.h"

#include "app/models/descriptions.h"
#include "app/settings/settings.h"

namespace pravik::models {

using commands::CommandContext;
using commands::CommandRegistry;
using commands::Json;
using commands::State;
namespace {

using pravik::models::ModelManager;
using transcription::TranscriptionManager;
}  // namespace

pravik::models::SettingsAccess app_model_settings() {
  pravik::models::SettingsAccess a;
  a.load = [] {
    auto s = settings::load_settings();
    return pravik::models::ModelSettings{s.selected_model, s.onboarding_completed,
                                         s.model_unload_timeout == settings::ModelUnloadTimeout::immediately};
  };
  a.write = [](const pravik::models::ModelSettings& m) {
    (void)settings::update_settings([&](settings::AppSettings& s) -> Status {
      s.selected_model = m.selected_model;
      s.onboarding_completed = m.onboarding_completed;
      return {};
    });
  };
  return a;
}

EngineControl engine_control(std::shared_ptr<TranscriptionManager> tm) {
  EngineControl e;
  if (!tm) return e;
  // The transcription manager holds its own loading flag around every load it runs.
  e.try_begin_load = [tm] { return !tm->is_loading(); };
  e.end_load = [] {};
  e.load_model = [tm](const std::string& id) { return tm->load_model(id); };
  e.unload_model = [tm] { tm->unload_model(); };
  e.current_model = [tm] { return tm->loaded_model_id(); };
  e.is_loading = [tm] { return tm->is_loading(); };
  return e;
}

void register_model_commands(CommandRegistry& r, models::PillUi pill) {
  models::describe_model_types(r.types());
  r.bind("get_available_models",
         [](State<ModelManager> m) -> Result<Json> { return commands::page_json(get_available_models(*m)); });
  r.bind("get_model_info", [](std::string id, State<ModelManager> m) -> Result<Json> {
    return commands::page_json(get_model_info(*m, id));
  });
  r.bind("download_model",
         [](std::string id, State<ModelManager> m) -> Status { return download_model(*m, id); });
  r.bind("cancel_download", [](std::string id, State<ModelManager> m) -> Status {
    cancel_download(*m, id);
    return {};
  });
  r.bind("delete_model", [](std::string id, State<ModelManager> m, State<TranscriptionManager> t) -> Status {
    return delete_model(*m, engine_control(t.shared()), id);
  });
  r.bind("set_active_model",
         [](std::string id, State<ModelManager> m, State<TranscriptionManager> t) -> Status {
           return set_active_model(*m, engine_control(t.shared()), id);
         });
  r.bind("get_current_model",
         []() -> Result<std::string> { return settings::load_settings().selected_model; });
  r.bind("get_transcription_model_status",
         [](State<TranscriptionManager> t) -> Result<std::optional<std::string>> {
           return get_transcription_model_status(engine_control(t.shared()));
         });
  r.bind("is_model_loading", [](State<TranscriptionManager> t) -> Result<bool> {
    return is_model_loading(engine_control(t.shared()));
  });
  r.bind("rescan_local_models",
         [](State<ModelManager> m) -> Status { return rescan_local_models(m.shared()); });
  r.bind("onboarding_model_want", [](std::string model, bool chosen) -> Result<Json> {
    auto f = models::fetcher();
    if (!f) return make_error("The models are not ready");
    auto s = f->want(model, chosen);
    if (!s) return s.error();
    return commands::page_json(models::to_json(*s));
  });
  r.bind("open_speech_models", [pill]() { models::open_speech_models(pill); });
  r.bind("download_missing_model_from_pill", [pill](CommandContext& ctx) {
    auto m = ctx.states ? ctx.states->get<ModelManager>() : nullptr;
    (void)models::download_missing_model_from_pill(m, pill);
  });
}

}  // namespace pravik::models
