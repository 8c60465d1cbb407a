// The typed descriptions of the settings record and its value types, as the page interface is told
// them: names, doc texts, fields and values. Two enumerations are described with the spellings the
// pages have always seen (min_10, days_3); the stored words stay those of the readers.
#include <map>

#include "app/commands/registry.h"
#include "app/settings/app_settings.h"
#include "app/settings/register_commands.h"

namespace pravik::settings {

using commands::NamedType;
using commands::RecordField;
using commands::TypeDesc;
using commands::TypeTable;
using commands::VariantDesc;
namespace t = commands::t;

namespace {

template <class T>
struct Tag {};

TypeDesc named(TypeTable& types, const std::string& name) {
  return types.reference(name);
}

TypeDesc desc(TypeTable&, Tag<bool>) {
  return t::boolean();
}
TypeDesc desc(TypeTable&, Tag<uint32_t>) {
  return t::u32();
}
TypeDesc desc(TypeTable&, Tag<uint64_t>) {
  return t::u64();
}
TypeDesc desc(TypeTable&, Tag<float>) {
  return t::f32();
}
TypeDesc desc(TypeTable&, Tag<double>) {
  return t::f64();
}
TypeDesc desc(TypeTable&, Tag<std::string>) {
  return t::string();
}
TypeDesc desc(TypeTable&, Tag<settings::OptString>) {
  return t::nullable(t::string());
}
TypeDesc desc(TypeTable&, Tag<settings::OptU16>) {
  return t::nullable(t::u16());
}
TypeDesc desc(TypeTable&, Tag<settings::StringList>) {
  return t::list(t::string());
}
TypeDesc desc(TypeTable&, Tag<settings::OptStringList>) {
  return t::nullable(t::list(t::string()));
}
TypeDesc desc(TypeTable& ty, Tag<settings::WordReplacements>) {
  return t::list(named(ty, "WordReplacement"));
}
TypeDesc desc(TypeTable& ty, Tag<settings::Providers>) {
  return t::list(named(ty, "PostProcessProvider"));
}
TypeDesc desc(TypeTable& ty, Tag<settings::Prompts>) {
  return t::list(named(ty, "LLMPrompt"));
}
TypeDesc desc(TypeTable& ty, Tag<settings::BindingMap>) {
  return t::map(named(ty, "ShortcutBinding"));
}
TypeDesc desc(TypeTable& ty, Tag<settings::SecretMap>) {
  return named(ty, "SecretMap");
}
TypeDesc desc(TypeTable&, Tag<settings::StringMap>) {
  return t::map(t::string());
}
template <class E>
requires std::is_enum_v<E> TypeDesc desc(TypeTable& ty, Tag<E>) {
  return named(ty, std::string(settings::EnumTraits<E>::name));
}

std::string field_doc(std::string_view name) {
  static const std::map<std::string_view, std::string> docs = {
      {"settings_schema_version",
       "Internal schema marker for one-time migrations. A fresh installation starts at the current version; "
       "a stored "
       "object without it counts as version 0 and is migrated forward."},
      {"bindings",
       "The keyboard shortcuts, keyed by binding id. A stored object without this key reads as an empty map; "
       "the "
       "loader then adds every default binding that is missing."},
      {"shortcut_activation",
       "How the transcribe shortcut's key events drive a recording. Replaces the older boolean "
       "push_to_talk."},
      {"hold_threshold_ms",
       "For hold_or_toggle only: a press held at least this many milliseconds is push-to-talk; anything "
       "shorter is a "
       "tap that locks recording on."},
      {"whats_new_last_seen_version",
       "The application version whose release notes the user has already seen. A fresh installation holds "
       "the "
       "current version; upgrading users start blank, so they see the current release's notes."},
      {"selected_channel",
       "Which input channel of the chosen microphone to use; none means the average of all channels."},
      {"reliable_paste",
       "Receipt-sequenced paste: restore the clipboard only after the target application has read the "
       "transcript, "
       "instead of after a fixed delay. A beta option behind debug mode."},
      {"transcribe_gpu_device",
       "Stable selector of the speech library's device, derived from the backend's device id (or name), "
       "never from "
       "the process-local index of the device registry."},
      {"vad_backend",
       "Which voice-activity detector runs; silero is the stable default, the other is experimental."},
      {"overlay_style",
       "Which recording overlay shows: none, minimal or live; none turns the overlay off. Streaming "
       "transcription "
       "does not depend on it; it follows the model's capability."},
  };
  auto it = docs.find(name);
  return it == docs.end() ? std::string() : it->second;
}

RecordField field(std::string name, TypeDesc type, std::string doc = {}, bool optional = false) {
  return RecordField{std::move(name), std::move(type), optional, std::move(doc)};
}

NamedType record(std::string name, std::string doc, std::vector<RecordField> fields) {
  NamedType n;
  n.key.name = std::move(name);
  n.doc = std::move(doc);
  n.kind = NamedType::Kind::record;
  n.fields = std::move(fields);
  return n;
}

template <class E>
NamedType enumeration(std::string doc = {}, std::vector<std::string> value_docs = {},
                      std::vector<std::string> described_names = {}) {
  NamedType n;
  n.key.name = std::string(settings::EnumTraits<E>::name);
  n.doc = std::move(doc);
  n.kind = NamedType::Kind::enumeration;
  const auto& entries = settings::EnumTraits<E>::entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    VariantDesc v;
    v.name = i < described_names.size() ? described_names[i] : std::string(entries[i].word);
    v.doc = i < value_docs.size() ? value_docs[i] : std::string();
    n.variants.push_back(std::move(v));
  }
  return n;
}

}  // namespace

void describe_settings_types(TypeTable& types) {
  using namespace settings;  // the field list names the settings types unqualified
  std::vector<RecordField> fields;
#define PRAVIK_DESCRIBE(T, name) \
  fields.push_back(field(#name, desc(types, Tag<T>{}), field_doc(#name), true));
  PRAVIK_SETTINGS_FIELDS(PRAVIK_DESCRIBE)
#undef PRAVIK_DESCRIBE
  types.define(
      record("AppSettings",
             "Every field falls back to its get_default_settings value when missing from a stored object, so "
             "a partial store never fails the whole load; defaults of single fields take precedence where "
             "present.",
             std::move(fields)));

  const TypeDesc str = t::string();
  types.define(record("ShortcutBinding", "",
                      {field("id", str), field("name", str), field("description", str),
                       field("default_binding", str), field("current_binding", str)}));
  types.define(record("LLMPrompt", "", {field("id", str), field("name", str), field("prompt", str)}));
  types.define(record("PostProcessProvider", "",
                      {field("id", str), field("label", str), field("base_url", str),
                       field("allow_base_url_edit", t::boolean()), field("models_endpoint", t::nullable(str)),
                       field("supports_structured_output", t::boolean())}));
  types.define(record("WordReplacement", "One rule: what the transcript says, and what to write instead.",
                      {field("heard", str), field("write", str)}));
  NamedType secret_map;
  secret_map.key.name = "SecretMap";
  secret_map.kind = NamedType::Kind::alias;
  secret_map.aliased = t::map(str);
  types.define(std::move(secret_map));

  types.define(enumeration<settings::ShortcutActivation>(
      "How the transcribe shortcut's key events drive a recording.",
      {"Press to start, press again to stop.", "Hold to record, release to stop.",
       "Hold to record and release to stop, or tap to keep recording until the next press, decided by how "
       "long the "
       "key was held (hold_threshold_ms)."}));
  types.define(enumeration<settings::SoundTheme>());
  types.define(enumeration<settings::Theme>("The appearance mode of the windows.",
                                            {"Follow the operating system's light or dark preference.",
                                             "Force the light palette.", "Force the dark palette."}));
  types.define(enumeration<settings::OverlayPosition>());
  types.define(enumeration<settings::OverlayStyle>(
      "Which recording overlay to display.",
      {"No overlay.", "The pill.", "The pill grown into the panel that shows live transcription text."}));
  types.define(enumeration<settings::LogLevel>());
  types.define(enumeration<settings::ModelUnloadTimeout>(
      {}, {}, {"never", "immediately", "min_2", "min_5", "min_10", "min_15", "hour_1", "sec_15"}));
  types.define(enumeration<settings::RecordingRetentionPeriod>(
      {}, {}, {"never", "preserve_limit", "days_3", "weeks_2", "months_3"}));
  types.define(enumeration<settings::PasteMethod>());
  types.define(enumeration<settings::ClipboardHandling>());
  types.define(enumeration<settings::AutoSubmitKey>());
  types.define(enumeration<settings::KeyboardImplementation>());
  types.define(enumeration<settings::TypingTool>());
  types.define(enumeration<settings::TranscribeAcceleratorSetting>());
  types.define(enumeration<settings::ZodAcceleratorSetting>());
  types.define(enumeration<settings::VadBackend>());

  types.define(
      record("BindingResponse", "",
             {field("success", t::boolean()), field("binding", t::nullable(named(types, "ShortcutBinding"))),
              field("error", t::nullable(str))}));
  types.define(record("ImplementationChangeResult", "Result of changing keyboard implementation",
                      {field("success", t::boolean()),
                       field("reset_bindings", t::list(str),
                             "List of binding IDs that were reset to defaults due to incompatibility")}));
  types.define(
      record("Rescue", "A damaged settings file was found at launch.",
             {field("restored", t::boolean()),
              field("kept", str, "The name the damaged file was set aside under, in the data folder.")}));
}

}  // namespace pravik::settings
