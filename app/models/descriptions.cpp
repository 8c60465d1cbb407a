// Field lists of the model records as the pages read them, in the order to_json (model_info.cpp)
// writes their members; kept apart so the page-bindings generator can describe them.
#include "app/models/descriptions.h"

#include "app/models/setup_model_state.h"

namespace pravik::models {
namespace {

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

}  // namespace

void describe_model_types(commands::TypeTable& types) {
  types.define(commands::describe_event_record<SetupModel>());

  NamedType engine = named("EngineType", "Which engine runs a model.", NamedType::Kind::enumeration);
  for (const char* v : {"TranscribeVorl", "Parakeet", "Moonshine", "MoonshineStreaming", "SenseVoice",
                        "GigaAM", "Canary", "Cohere"})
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
  info.fields = {{"id", t::string(), false, ""},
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

}  // namespace pravik::models
