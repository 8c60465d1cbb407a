// Language intent resolution; pure functions over language codes compared byte for byte.
#include "app/transcription/language.h"

#include <algorithm>

namespace pravik::transcription {
namespace {

std::string_view alias(std::string_view primary) {
  if (primary == "fil") return "tl";
  if (primary == "nb") return "no";
  return primary;
}

bool same_primary_aliased(std::string_view a, std::string_view b) {
  return alias(primary_subtag(a)) == alias(primary_subtag(b));
}

}  // namespace

const char* run_task_name(RunTask task) {
  return task == RunTask::Translate ? "Translate" : "Transcribe";
}

std::string OutputLanguageEvidence::debug_text() const {
  switch (kind) {
    case Kind::UserSelected:
      return "UserSelected(\"" + language + "\")";
    case Kind::ModelConstrained:
      return "ModelConstrained(\"" + language + "\")";
    case Kind::ModelDetected:
      return "ModelDetected(\"" + language + "\")";
    case Kind::TextDetected:
      return "TextDetected(\"" + language + "\")";
    case Kind::TranslatedToEnglish:
      return "TranslatedToEnglish";
    case Kind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view primary_subtag(std::string_view code) {
  return code.substr(0, code.find_first_of("-_"));
}

std::string resolve_language_intent(const std::string& intent, const std::vector<std::string>& langs,
                                    bool can_detect) {
  if (langs.empty()) return intent;
  if (intent != "auto") {
    const std::string_view want = primary_subtag(intent);
    auto match = std::find_if(langs.begin(), langs.end(),
                              [&](const std::string& l) { return primary_subtag(l) == want; });
    if (match == langs.end()) {
      match = std::find_if(langs.begin(), langs.end(),
                           [&](const std::string& l) { return same_primary_aliased(l, intent); });
    }
    if (match != langs.end()) return (intent == "zh-Hans" || intent == "zh-Hant") ? intent : *match;
  }
  if (can_detect) return "auto";
  auto en = std::find_if(langs.begin(), langs.end(),
                         [](const std::string& l) { return primary_subtag(l) == "en"; });
  if (en != langs.end()) return *en;
  const std::string& first = langs.front();
  return (first == "zh-Hans" || first == "zh-Hant") ? std::string("zh") : first;
}

RunLanguage resolve_run_language(bool translate_requested, const std::string& code,
                                 const std::vector<std::string>& langs, bool can_translate) {
  RunLanguage r;
  if (code != "auto") {
    std::string c = (code == "zh-Hans" || code == "zh-Hant") ? std::string("zh") : code;
    if (std::find(langs.begin(), langs.end(), c) != langs.end()) r.language = c;
  }
  r.translate = translate_requested && can_translate && r.language.value_or("") != "en";
  if (r.translate) r.target_language = "en";
  return r;
}

OutputLanguageEvidence output_language_evidence(const std::string& intent,
                                                const std::optional<std::string>& requested,
                                                const std::vector<std::string>& langs, bool translated) {
  using Kind = OutputLanguageEvidence::Kind;
  if (translated) return {Kind::TranslatedToEnglish, ""};
  if (!requested || requested->empty() || *requested == "auto") {
    if (langs.size() == 1) return {Kind::ModelConstrained, langs.front()};
    return {Kind::Unknown, ""};
  }
  if (intent != "auto" && same_primary_aliased(intent, *requested)) return {Kind::UserSelected, *requested};
  return {Kind::ModelConstrained, *requested};
}

}  // namespace pravik::transcription
