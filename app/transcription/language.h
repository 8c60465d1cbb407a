// How the user's dictation language meets the languages a model knows: the language to ask the
// engine for, the run's language and translation target, and what is known afterwards about the
// language of the text (which the clean-up's language-aware rules read).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::transcription {

struct RunLanguage {
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  bool translate = false;
};

enum class RunTask { Transcribe, Translate };
const char* run_task_name(RunTask task);

struct OutputLanguageEvidence {
  enum class Kind {
    UserSelected,
    ModelConstrained,
    ModelDetected,
    TextDetected,
    TranslatedToEnglish,
    Unknown
  };
  Kind kind = Kind::Unknown;
  std::string language;  // for the kinds that carry one

  // UserSelected("en"), TranslatedToEnglish, ...
  std::string debug_text() const;
  bool operator==(const OutputLanguageEvidence&) const = default;
};

// The text up to the first "-" or "_".
std::string_view primary_subtag(std::string_view code);

std::string resolve_language_intent(const std::string& intent,
                                    const std::vector<std::string>& model_languages, bool can_detect);

RunLanguage resolve_run_language(bool translate_requested, const std::string& code,
                                 const std::vector<std::string>& model_languages, bool can_translate);

OutputLanguageEvidence output_language_evidence(const std::string& intent,
                                                const std::optional<std::string>& requested,
                                                const std::vector<std::string>& model_languages,
                                                bool translated);

}  // namespace pravik::transcription
