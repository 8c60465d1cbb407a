// The JSON forms of the settings: the stored form (sorted members, written into the store file), the
// reply form (the record's own order, compact, for the pages) and the strict readers that turn either
// back into values. Readers give an error text on the first value that does not fit; they never guess.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/settings/app_settings.h"
#include "base/result.h"

namespace pravik::settings {

using Json = nlohmann::json;                 // members sorted by name: the stored form
using OrderedJson = nlohmann::ordered_json;  // members in insertion order: the reply form

// A short description of a JSON value for error texts: "string \"x\"", "integer `5`", "map", ...
std::string describe_json(const Json& value);

template <class E>
Result<E> read_enum(const Json& value);
// The log level also reads an integer 1 (trace) to 5 (error).
Result<LogLevel> read_log_level(const Json& value);

Result<ShortcutBinding> read_shortcut_binding(const Json& value);
Result<LLMPrompt> read_llm_prompt(const Json& value);
Result<PostProcessProvider> read_post_process_provider(const Json& value);
Result<WordReplacement> read_word_replacement(const Json& value);

Json to_stored(const ShortcutBinding& b);
Json to_stored(const LLMPrompt& p);
Json to_stored(const PostProcessProvider& p);
Json to_stored(const WordReplacement& w);
OrderedJson to_reply(const ShortcutBinding& b);
OrderedJson to_reply(const LLMPrompt& p);
OrderedJson to_reply(const PostProcessProvider& p);
OrderedJson to_reply(const WordReplacement& w);

// The stored form: 64 members, `post_process_api_keys` always an empty object (keys live in the
// credential store).
Json settings_to_value(const AppSettings& settings);

// The reply form for the pages, in the record's order. API keys are masked (mask_api_key): a page
// learns whether a key is set, never the key.
OrderedJson settings_to_reply(const AppSettings& settings);
// The compact text of the reply form.
std::string serialize_app_settings(const AppSettings& settings);

// Reads a stored object (or the array form, fields by position). Missing fields take their
// defaults, except `bindings` (empty) and `selected_language` ("auto"); unknown keys are ignored.
Result<AppSettings> read_app_settings(const Json& value);

// nlohmann conversions, so that `json j = value;` and `j.get<T>()` use the stored words and the
// record forms above. Reading throws std::invalid_argument with the reader's message (the command
// registry turns that into the argument error). Declared here once for the whole application.
#define PRAVIK_SETTINGS_JSON_ADL(T)            \
  void to_json(nlohmann::json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);
PRAVIK_SETTINGS_JSON_ADL(ShortcutActivation)
PRAVIK_SETTINGS_JSON_ADL(SoundTheme)
PRAVIK_SETTINGS_JSON_ADL(Theme)
PRAVIK_SETTINGS_JSON_ADL(OverlayPosition)
PRAVIK_SETTINGS_JSON_ADL(OverlayStyle)
PRAVIK_SETTINGS_JSON_ADL(LogLevel)
PRAVIK_SETTINGS_JSON_ADL(ModelUnloadTimeout)
PRAVIK_SETTINGS_JSON_ADL(RecordingRetentionPeriod)
PRAVIK_SETTINGS_JSON_ADL(PasteMethod)
PRAVIK_SETTINGS_JSON_ADL(ClipboardHandling)
PRAVIK_SETTINGS_JSON_ADL(AutoSubmitKey)
PRAVIK_SETTINGS_JSON_ADL(KeyboardImplementation)
PRAVIK_SETTINGS_JSON_ADL(TypingTool)
PRAVIK_SETTINGS_JSON_ADL(TranscribeAcceleratorSetting)
PRAVIK_SETTINGS_JSON_ADL(ZodAcceleratorSetting)
PRAVIK_SETTINGS_JSON_ADL(VadBackend)
PRAVIK_SETTINGS_JSON_ADL(ShortcutBinding)
PRAVIK_SETTINGS_JSON_ADL(LLMPrompt)
PRAVIK_SETTINGS_JSON_ADL(PostProcessProvider)
PRAVIK_SETTINGS_JSON_ADL(WordReplacement)
#undef PRAVIK_SETTINGS_JSON_ADL

// A field's value in the reply form, for "settings-changed" events; null for an unknown name.
OrderedJson field_reply_value(const AppSettings& settings, std::string_view field);

}  // namespace pravik::settings
