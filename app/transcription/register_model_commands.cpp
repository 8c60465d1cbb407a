// Registry bindings of the model commands: each body takes its managed state and calls the plain
// function; records go out in their JSON forms.
#include "app/transcription/register_model_commands.h"

#include "app/settings/settings.h"

namespace pravik::models {

using commands::CommandContext;
using commands::CommandRegistry;
using commands::Json;
using commands::State;
namespace {

using pravik::models::ModelManager;
using transcription::TranscriptionManager;
using commands::NamedType;
using commands::RecordField;
using commands::VariantDesc;
namespace t = commands::t;

NamedType named(const char* name, std::string doc, NamedType::Kind kind) {
  NamedType n;
  n.key = {name, commands::type_hash(name)};
  n.doc = std::move(doc);
  n.kind = kind;
  return n;
}

// The model records as the pages read them, in the order to_json writes their members.
void describe_model_types(commands::TypeTable& types) {
  NamedType engine = named("EngineType", "Which engine runs a model.", NamedType::Kind::enumeration);
  for (const char* v : {"TranscribeVorl", "Parakeet", "Moonshine", "MoonshineStreaming", "SenseVoice", "GigaAM",
                        "Canary", "Cohere"})
    engine.variants.push_back(VariantDesc{v, "", {}});
  engine.variants[0].doc = "A GGUF or single-file Whisper model run by the speech library.";
  types.define(std::move(engine));

  NamedType source =
      named("ModelSource", "Where a model comes from and how it is fetched.", NamedType::Kind::enumeration);
  source.variants = {
      VariantDesc{"Url",
                  "One file from the model download host.",
                  {{"url", t::string(), false, ""},
                   {"sha256", t::nullable(t::string()), false,
                    "The file's SHA-256 in lower-case hex; without it only the file's format is checked."}}},
      VariantDesc{"HuggingFace",
                  "A file of a Hugging Face repository, kept in the shared cache.",
                  {{"repo_id", t::string(), false, ""}, {"revision", t::string(), false, ""}}},
      VariantDesc{"Local", "Already on disk: nothing to download.", {}}};
  types.define(std::move(source));

  NamedType info = named("ModelInfo", "One speech model as the registry knows it.", NamedType::Kind::record);
  info.fields = {
      {"id", t::string(), false, ""},
      {"name", t::string(), false, ""},
      {"description", t::string(), false, ""},
      {"filename", t::string(), false, "The model's file or folder in the models folder."},
      {"source", t::named("ModelSource"), false, ""},
      {"size_mb", t::u64(), false, "Download size in MiB."},
      {"is_downloaded", t::boolean(), false, "The model's files are present and usable."},
      {"is_downloading", t::boolean(), false, ""},
      {"partial_size", t::u64(), false, "Bytes of an unfinished download kept for resuming."},
      {"is_directory", t::boolean(), false, ""},
      {"engine_type", t::named("EngineType"), false, ""},
      {"accuracy_score", t::nullable(t::f32()), false, "0 to 1."},
      {"speed_score", t::nullable(t::f32()), false, "0 to 1."},
      {"supports_translation", t::boolean(), false, ""},
      {"is_recommended", t::boolean(), false, ""},
      {"supported_languages", t::list(t::string()), false, ""},
      {"supports_language_selection", t::boolean(), false, ""},
      {"is_custom", t::boolean(), false, "A file the user placed in the models folder."},
      {"supports_streaming", t::boolean(), false, ""},
      {"supports_language_detection", t::boolean(), false, ""}};
  types.reference("ModelSource");
  types.reference("EngineType");
  types.define(std::move(info));
}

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
  describe_model_types(r.types());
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
