// The text rules every transcript passes through before it is stored and pasted: the user's word
// replacements (with custom-word correction), filler-word removal with a language-dependent list,
// the collapse of stuttered words and the final spacing. Also the language evidence behind the
// filler list (CLD2) and the Chinese script conversion of the post-processing (OpenCC).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/app_settings.h"

namespace pravik::paste {

// Where the language of a transcript comes from.
struct LanguageHint {
  enum class Kind { code, none, detect };
  Kind kind = Kind::none;
  std::string code;  // Kind::code

  static LanguageHint of(std::string code) { return {Kind::code, std::move(code)}; }
  static LanguageHint unknown() { return {Kind::none, {}}; }
  static LanguageHint detect() { return {Kind::detect, {}}; }
};

std::string apply_text_rules(std::string_view text, const settings::AppSettings& settings,
                             bool skip_correction, const LanguageHint& language,
                             const std::vector<std::string>& allowlist);

struct FillerList {
  std::vector<std::u32string> words;
  bool fold_all = false;  // custom lists compare every character case-insensitively
};
// Nothing: filler removal is skipped (a custom list of blanks only).
std::optional<FillerList> filler_words_for(const settings::AppSettings& settings, std::string_view text,
                                           const LanguageHint& language,
                                           const std::vector<std::string>& allowlist);
std::string remove_filler_words(std::string_view text, const FillerList& fillers);
std::string collapse_repeated_words(std::string_view text);

// The ISO 639-1 code of the language CLD2 reliably finds in the text, restricted to the allowlist
// (empty: any language); nothing when unsure or when no allowlist code is known.
std::optional<std::string> detect_language(std::string_view text, const std::vector<std::string>& allowlist);

// "zh-Hans" converts Traditional (Taiwan) to Simplified, "zh-Hant" Simplified to Traditional
// (Taiwan); any other language keeps the text, as does a converter that cannot be set up.
std::string convert_chinese_script(std::string_view text, std::string_view language);

}  // namespace pravik::paste
