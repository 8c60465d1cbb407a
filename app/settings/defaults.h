// The built-in defaults: bindings, the language-model providers with their key and model maps, the
// default prompt, and the interface language taken from the environment.
#pragma once

#include <string>

#include "app/settings/app_settings.h"

namespace pravik::settings {

// The application's version, which a fresh installation records as already seen.
inline constexpr const char* kAppVersion = "1.0.0";

inline constexpr const char* kPostProcessBindingId = "transcribe_with_post_process";
inline constexpr const char* kDefaultPromptId = "default_improve_transcriptions";

AppSettings get_default_settings();
// The name other subsystems use for the same thing.
inline AppSettings default_settings() {
  return get_default_settings();
}

BindingMap default_bindings();
bool remove_post_process_binding(BindingMap& bindings);
Providers default_post_process_providers();
SecretMap default_post_process_api_keys();
StringMap default_post_process_models();
Prompts default_post_process_prompts();
std::string default_post_process_model(std::string_view provider_id);

// The first preferred language of the user (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG), without the
// codeset and modifier, with "_" written as "-"; "en" when none is set or it is "C"/"POSIX".
std::string default_app_language();
// The same rule applied to a given list of environment values, first set one wins; for tests.
std::string app_language_from(const std::vector<std::string>& candidates);

}  // namespace pravik::settings
