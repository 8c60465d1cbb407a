// The built-in model table: Whisper-format files and ONNX model folders on the model download
// host. No SHA-256 is known here for these files, so their source carries none: the download then
// checks only that the file is a model of the entry's format (a GGUF or older Whisper file, a
// folder holding an ONNX model); a value added to the table is checked by every download.
#include "app/models/model_manager.h"

namespace pravik::models {
namespace {

const std::vector<std::string>& whisper_languages() {
  static const std::vector<std::string> w = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
      "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
      "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
      "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
      "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
      "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return w;
}
const std::vector<std::string> kE25 = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                       "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                       "ro", "sk", "sl", "es", "sv", "ru", "uk"};
const std::vector<std::string> kC14 = {"en", "fr", "de", "it", "es", "pt", "el",
                                       "nl", "pl", "zh", "ja", "ko", "vi", "ar"};

// One entry, named as the model record names it; `path` is the file's place on the download host.
struct Row {
  const char* id;
  const char* name;
  const char* description;
  const char* filename;
  const char* path;
  std::uint64_t size_mb;
  EngineType engine;
  bool is_directory;
  std::vector<std::string> languages;
  bool language_selection;
  bool language_detection;
  bool translation;
  bool recommended;
  float accuracy;
  float speed;
};

}  // namespace

std::vector<ModelInfo> builtin_models(const std::string& host) {
  using E = EngineType;
  const auto& W = whisper_languages();
  const std::vector<Row> rows = {
      {.id = "small",
       .name = "Whisper Small",
       .description = "Fast and fairly accurate.",
       .filename = "ggml-small.bin",
       .path = "/ggml-small.bin",
       .size_mb = 465,
       .engine = E::TranscribeVorl,
       .is_directory = false,
       .languages = W,
       .language_selection = true,
       .language_detection = true,
       .translation = true,
       .recommended = false,
       .accuracy = 0.60f,
       .speed = 0.85f},
      {.id = "medium",
       .name = "Whisper Medium",
       .description = "Good accuracy, medium speed",
       .filename = "whisper-medium-q4_1.bin",
       .path = "/whisper-medium-q4_1.bin",
       .size_mb = 469,
       .engine = E::TranscribeVorl,
       .is_directory = false,
       .languages = W,
       .language_selection = true,
       .language_detection = true,
       .translation = true,
       .recommended = false,
       .accuracy = 0.75f,
       .speed = 0.60f},
      {.id = "turbo",
       .name = "Whisper Turbo",
       .description = "Balanced accuracy and speed.",
       .filename = "ggml-large-v3-turbo.bin",
       .path = "/ggml-large-v3-turbo.bin",
       .size_mb = 1549,
       .engine = E::TranscribeVorl,
       .is_directory = false,
       .languages = W,
       .language_selection = true,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.80f,
       .speed = 0.40f},
      {.id = "large",
       .name = "Whisper Large",
       .description = "Good accuracy, but slow.",
       .filename = "ggml-large-v3-q5_0.bin",
       .path = "/ggml-large-v3-q5_0.bin",
       .size_mb = 1031,
       .engine = E::TranscribeVorl,
       .is_directory = false,
       .languages = W,
       .language_selection = true,
       .language_detection = true,
       .translation = true,
       .recommended = false,
       .accuracy = 0.85f,
       .speed = 0.30f},
      {.id = "breeze-asr",
       .name = "Breeze ASR",
       .description = "Optimized for Taiwanese Mandarin. Code-switching support.",
       .filename = "breeze-asr-q5_k.bin",
       .path = "/breeze-asr-q5_k.bin",
       .size_mb = 1030,
       .engine = E::TranscribeVorl,
       .is_directory = false,
       .languages = W,
       .language_selection = true,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.85f,
       .speed = 0.35f},
      {.id = "parakeet-tdt-0.6b-v2",
       .name = "Parakeet V2",
       .description = "English only. The best model for English speakers.",
       .filename = "parakeet-tdt-0.6b-v2-int8",
       .path = "/parakeet-v2-int8.tar.gz",
       .size_mb = 451,
       .engine = E::Parakeet,
       .is_directory = true,
       .languages = {"en"},
       .language_selection = false,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.85f,
       .speed = 0.85f},
      {.id = "parakeet-tdt-0.6b-v3",
       .name = "Parakeet V3",
       .description = "Fast and accurate. Supports 25 European languages.",
       .filename = "parakeet-tdt-0.6b-v3-int8",
       .path = "/parakeet-v3-int8.tar.gz",
       .size_mb = 456,
       .engine = E::Parakeet,
       .is_directory = true,
       .languages = kE25,
       .language_selection = false,
       .language_detection = true,
       .translation = false,
       .recommended = true,
       .accuracy = 0.80f,
       .speed = 0.85f},
      {.id = "moonshine-base",
       .name = "Moonshine Base",
       .description = "Very fast, English only. Handles accents well.",
       .filename = "moonshine-base",
       .path = "/moonshine-base.tar.gz",
       .size_mb = 55,
       .engine = E::Moonshine,
       .is_directory = true,
       .languages = {"en"},
       .language_selection = false,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.70f,
       .speed = 0.90f},
      {.id = "moonshine-tiny-streaming-en",
       .name = "Moonshine V2 Tiny",
       .description = "Ultra-fast, English only",
       .filename = "moonshine-tiny-streaming-en",
       .path = "/moonshine-tiny-streaming-en.tar.gz",
       .size_mb = 31,
       .engine = E::MoonshineStreaming,
       .is_directory = true,
       .languages = {"en"},
       .language_selection = false,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.55f,
       .speed = 0.95f},
      {.id = "moonshine-small-streaming-en",
       .name = "Moonshine V2 Small",
       .description = "Fast, English only. Good balance of speed and accuracy.",
       .filename = "moonshine-small-streaming-en",
       .path = "/moonshine-small-streaming-en.tar.gz",
       .size_mb = 99,
       .engine = E::MoonshineStreaming,
       .is_directory = true,
       .languages = {"en"},
       .language_selection = false,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.65f,
       .speed = 0.90f},
      {.id = "moonshine-medium-streaming-en",
       .name = "Moonshine V2 Medium",
       .description = "English only. High quality.",
       .filename = "moonshine-medium-streaming-en",
       .path = "/moonshine-medium-streaming-en.tar.gz",
       .size_mb = 192,
       .engine = E::MoonshineStreaming,
       .is_directory = true,
       .languages = {"en"},
       .language_selection = false,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.75f,
       .speed = 0.80f},
      {.id = "sense-voice-int8",
       .name = "SenseVoice",
       .description = "Very fast. Chinese, English, Japanese, Korean, Cantonese.",
       .filename = "sense-voice-int8",
       .path = "/sense-voice-int8.tar.gz",
       .size_mb = 152,
       .engine = E::SenseVoice,
       .is_directory = true,
       .languages = {"zh", "en", "yue", "ja", "ko"},
       .language_selection = true,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.65f,
       .speed = 0.95f},
      {.id = "gigaam-v3-e2e-ctc",
       .name = "GigaAM v3",
       .description = "Russian speech recognition. Fast and accurate.",
       .filename = "giga-am-v3-int8",
       .path = "/giga-am-v3-int8.tar.gz",
       .size_mb = 151,
       .engine = E::GigaAM,
       .is_directory = true,
       .languages = {"ru"},
       .language_selection = false,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.85f,
       .speed = 0.75f},
      {.id = "canary-180m-flash",
       .name = "Canary 180M Flash",
       .description = "Very fast. English, German, Spanish, French. Supports translation.",
       .filename = "canary-180m-flash",
       .path = "/canary-180m-flash.tar.gz",
       .size_mb = 146,
       .engine = E::Canary,
       .is_directory = true,
       .languages = {"en", "de", "es", "fr"},
       .language_selection = true,
       .language_detection = false,
       .translation = true,
       .recommended = false,
       .accuracy = 0.75f,
       .speed = 0.85f},
      {.id = "canary-1b-v2",
       .name = "Canary 1B v2",
       .description = "Accurate multilingual. 25 European languages. Supports translation.",
       .filename = "canary-1b-v2",
       .path = "/canary-1b-v2.tar.gz",
       .size_mb = 691,
       .engine = E::Canary,
       .is_directory = true,
       .languages = kE25,
       .language_selection = true,
       .language_detection = false,
       .translation = true,
       .recommended = false,
       .accuracy = 0.85f,
       .speed = 0.70f},
      {.id = "cohere-int8",
       .name = "Cohere",
       .description = "A large, slower, but very accurate multilingual model.",
       .filename = "cohere-int8",
       .path = "/cohere-int8.tar.gz",
       .size_mb = 1708,
       .engine = E::Cohere,
       .is_directory = true,
       .languages = kC14,
       .language_selection = true,
       .language_detection = true,
       .translation = false,
       .recommended = false,
       .accuracy = 0.90f,
       .speed = 0.60f},
  };
  std::string base = host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<ModelInfo> out;
  for (const auto& r : rows) {
    ModelInfo m;
    m.id = r.id;
    m.name = r.name;
    m.description = r.description;
    m.filename = r.filename;
    m.source = UrlSource{base + r.path, std::nullopt};
    m.size_mb = r.size_mb;
    m.is_directory = r.is_directory;
    m.engine_type = r.engine;
    m.supported_languages = r.languages;
    m.supports_language_selection = r.language_selection;
    m.supports_language_detection = r.language_detection;
    m.supports_translation = r.translation;
    m.is_recommended = r.recommended;
    m.accuracy_score = r.accuracy;
    m.speed_score = r.speed;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace pravik::models
