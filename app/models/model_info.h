// The model records shared by the registry, the download code, the commands and the pages:
// ModelInfo with its source and engine, their JSON form, and the on-disk download status.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pravik::models {

enum class EngineType {
  TranscribeVorl,
  Parakeet,
  Moonshine,
  MoonshineStreaming,
  SenseVoice,
  GigaAM,
  Canary,
  Cohere
};

std::string_view engine_type_name(EngineType t);

struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;  // 64 lower-case hex digits; none: the file cannot be verified
};
struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;
};
struct LocalSource {};

using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

inline const HuggingFaceSource* as_hf(const ModelSource& s) {
  return std::get_if<HuggingFaceSource>(&s);
}
inline const UrlSource* as_url(const ModelSource& s) {
  return std::get_if<UrlSource>(&s);
}
inline bool is_local(const ModelSource& s) {
  return std::holds_alternative<LocalSource>(s);
}

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  ModelSource source = LocalSource{};
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::TranscribeVorl;
  float accuracy_score = 0;
  float speed_score = 0;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;
};

struct DownloadStatus {
  std::uint64_t partial_size = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
};

// JSON forms as the pages and the headless listing read them (members in declaration order; a
// score that is not finite is written as null).
nlohmann::ordered_json to_json(const ModelSource& s);
nlohmann::ordered_json to_json(const ModelInfo& m);

// The record's debug form for log lines: its name and every field by name and value.
std::string debug_string(const ModelInfo& m);

}  // namespace pravik::models
