// Transcript post-processing: the Chinese script the user asked for, then, when the dictation asked
// for it, the language-model tidy by one of four roads (on-device clean-up, the metered cloud tidy,
// the hosted clean-up, or the user's own prompt on any provider). It never fails: each problem is
// a log line and the text as it stood before the failed step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/services.h"
#include "app/settings/app_settings.h"

namespace pravik::dictation {

struct ProcessedTranscript {
  std::string text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};

struct PostProcessEnv {
  std::function<settings::AppSettings()> load_settings;
  // The language the transcript is in, from the loaded (or selected) model and the setting.
  std::function<std::string(const settings::AppSettings&)> effective_language;
  TextHooks text;
  CloudHooks cloud;
};

ProcessedTranscript post_process_transcript(const PostProcessEnv& env, const std::string& text,
                                            bool post_process);
// The tidy step on a settings copy; nothing when the dictation stays as it is.
std::optional<std::string> post_process_with_llm(const PostProcessEnv& env, const std::string& text,
                                                 const settings::AppSettings& s);

// The provider override of the clean-up providers, on a private copy of the settings.
void apply_provider_override(settings::AppSettings& s);

// The time limit of the on-device clean-up: 2000 ms + 5 ms per character, at most 1600 counted.
std::chrono::milliseconds on_device_time_limit(const std::string& text);

// The response schema of the structured road.
nlohmann::json transcription_schema();

}  // namespace pravik::dictation
