// The built-in clean-up prompt of the language-model tidy, the earlier wordings a stored copy may
// still hold, and the rule that decides which text is in force: the built-in one, unless the user
// wrote instructions of their own into the default prompt entry.
#pragma once

#include <string>
#include <string_view>

#include "app/settings/app_settings.h"

namespace pravik::settings {

extern const std::string_view BUILTIN_CLEANUP_PROMPT;
// Wordings shipped before the current one; a stored copy of them counts as unedited.
extern const std::string_view CLEANUP_PROMPT_V1;
extern const std::string_view CLEANUP_PROMPT_V2;

inline constexpr std::string_view kOutputPlaceholder = "${output}";

// The prompt without any "${output}", trimmed of white space at both ends.
std::string prompt_without_placeholder(std::string_view prompt);

// The text the entry "default_improve_transcriptions" should hold, given the stored prompt list.
std::string prepare_cleanup_prompt(const Prompts& prompts);

}  // namespace pravik::settings
