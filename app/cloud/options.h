// The per-dictation request options of the speech service: the query of the one request and of the
// live stream, the language rule (a single language, or "multi" with hints), the key terms chosen
// from the user's custom words (a local Whisper model gets them as its initial prompt instead:
// app/transcription/transcription_manager.h), the resend without a refused option, and the options
// of a dictation built from the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cloud/problems.h"

namespace pravik::cloud {

struct CloudOptions {
  std::string language = "multi";
  std::vector<std::string> hints;
  std::vector<std::string> keyterms;
  bool filler_words = false;
};

using Query = std::vector<std::pair<std::string, std::string>>;

Query listen_query(const CloudOptions& options);
Query stream_query(const CloudOptions& options);
// key=value&key=value, both form-encoded.
std::string form_encode(std::string_view text);
std::string encode_query(const Query& query);

struct LanguageChoice {
  enum class Kind { Single, Multi, NotInCloud };
  Kind kind = Kind::Multi;
  std::vector<std::string> codes;  // one for Single, the hints for Multi
};

const std::vector<std::string>& cloud_languages();
const std::vector<std::string>& hint_languages();

LanguageChoice resolve_cloud_language(const std::string& selected, const std::vector<std::string>& preferred);
std::string normalize_language_tag(std::string_view tag);
std::optional<std::string> find_language(std::string_view code, const std::vector<std::string>& table);
std::vector<std::string> select_keyterms(const std::vector<std::string>& custom_words);
std::optional<CloudOptions> options_without_refused(const CloudOptions& options, const ProblemKind& refusal,
                                                    std::string_view label);

// The settings' selected model when this machine has it downloaded: its display name.
std::optional<std::string> downloaded_selected_model();
// The options of a dictation from the settings, or none when the service lacks the language and
// this machine can do the dictation instead.
std::optional<CloudOptions> dictation_cloud_options();

}  // namespace pravik::cloud
