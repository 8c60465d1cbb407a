// JSON and debug forms of the model records.
#include "app/models/model_info.h"

#include <fmt/format.h>

#include <cmath>

namespace pravik::models {

std::string_view engine_type_name(EngineType t) {
  switch (t) {
    case EngineType::TranscribeVorl:
      return "TranscribeVorl";
    case EngineType::Parakeet:
      return "Parakeet";
    case EngineType::Moonshine:
      return "Moonshine";
    case EngineType::MoonshineStreaming:
      return "MoonshineStreaming";
    case EngineType::SenseVoice:
      return "SenseVoice";
    case EngineType::GigaAM:
      return "GigaAM";
    case EngineType::Canary:
      return "Canary";
    case EngineType::Cohere:
      return "Cohere";
  }
  return "TranscribeVorl";
}

nlohmann::ordered_json to_json(const ModelSource& s) {
  using J = nlohmann::ordered_json;
  if (auto* u = as_url(s)) {
    J inner = J::object();
    inner["url"] = u->url;
    inner["sha256"] = u->sha256 ? J(*u->sha256) : J(nullptr);
    return J{{"Url", inner}};
  }
  if (auto* h = as_hf(s)) {
    J inner = J::object();
    inner["repo_id"] = h->repo_id;
    inner["revision"] = h->revision;
    return J{{"HuggingFace", inner}};
  }
  return J("Local");
}

static nlohmann::ordered_json score(float v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["source"] = to_json(m.source);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = std::string(engine_type_name(m.engine_type));
  j["accuracy_score"] = score(m.accuracy_score);
  j["speed_score"] = score(m.speed_score);
  j["supports_translation"] = m.supports_translation;
  j["is_recommended"] = m.is_recommended;
  j["supported_languages"] = m.supported_languages;
  j["supports_language_selection"] = m.supports_language_selection;
  j["is_custom"] = m.is_custom;
  j["supports_streaming"] = m.supports_streaming;
  j["supports_language_detection"] = m.supports_language_detection;
  return j;
}

std::string debug_string(const ModelInfo& m) {
  std::string src;
  if (auto* u = as_url(m.source))
    src = fmt::format("Url {{ url: \"{}\", sha256: {} }}", u->url,
                      u->sha256 ? fmt::format("Some(\"{}\")", *u->sha256) : std::string("None"));
  else if (auto* h = as_hf(m.source))
    src = fmt::format("HuggingFace {{ repo_id: \"{}\", revision: \"{}\" }}", h->repo_id, h->revision);
  else
    src = "Local";
  std::string langs;
  for (const auto& l : m.supported_languages) langs += (langs.empty() ? "\"" : ", \"") + l + "\"";
  return fmt::format(
      "ModelInfo {{ id: \"{}\", name: \"{}\", description: \"{}\", filename: \"{}\", source: {}, size_mb: "
      "{}, "
      "is_downloaded: {}, is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {}, "
      "accuracy_score: {}, speed_score: {}, supports_translation: {}, is_recommended: {}, "
      "supported_languages: [{}], supports_language_selection: {}, is_custom: {}, supports_streaming: {}, "
      "supports_language_detection: {} }}",
      m.id, m.name, m.description, m.filename, src, m.size_mb, m.is_downloaded, m.is_downloading,
      m.partial_size, m.is_directory, engine_type_name(m.engine_type), m.accuracy_score, m.speed_score,
      m.supports_translation, m.is_recommended, langs, m.supports_language_selection, m.is_custom,
      m.supports_streaming, m.supports_language_detection);
}

}  // namespace pravik::models
