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

struct Row {
  const char* id;
  const char* name;
  const char* description;
  const char* filename;
  const char* path;
  std::uint64_t size_mb;
  EngineType engine;
  bool dir;
  std::vector<std::string> langs;
  bool sel, detect, transl, rec;
  float accuracy, speed;
};

}  // namespace

std::vector<ModelInfo> builtin_models(const std::string& host) {
  using E = EngineType;
  const auto& W = whisper_languages();
  const std::vector<Row> rows = {
      {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", "/ggml-small.bin", 465,
       E::TranscribeVorl, false, W, true, true, true, false, 0.60f, 0.85f},
      {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin",
       "/whisper-medium-q4_1.bin", 469, E::TranscribeVorl, false, W, true, true, true, false, 0.75f, 0.60f},
      {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin",
       "/ggml-large-v3-turbo.bin", 1549, E::TranscribeVorl, false, W, true, true, false, false, 0.80f, 0.40f},
      {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin",
       "/ggml-large-v3-q5_0.bin", 1031, E::TranscribeVorl, false, W, true, true, true, false, 0.85f, 0.30f},
      {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.",
       "breeze-asr-q5_k.bin", "/breeze-asr-q5_k.bin", 1030, E::TranscribeVorl, false, W, true, true, false,
       false, 0.85f, 0.35f},
      {"parakeet-tdt-0.6b-v2",
       "Parakeet V2",
       "English only. The best model for English speakers.",
       "parakeet-tdt-0.6b-v2-int8",
       "/parakeet-v2-int8.tar.gz",
       451,
       E::Parakeet,
       true,
       {"en"},
       false,
       true,
       false,
       false,
       0.85f,
       0.85f},
      {"parakeet-tdt-0.6b-v3", "Parakeet V3", "Fast and accurate. Supports 25 European languages.",
       "parakeet-tdt-0.6b-v3-int8", "/parakeet-v3-int8.tar.gz", 456, E::Parakeet, true, kE25, false, true,
       false, true, 0.80f, 0.85f},
      {"moonshine-base",
       "Moonshine Base",
       "Very fast, English only. Handles accents well.",
       "moonshine-base",
       "/moonshine-base.tar.gz",
       55,
       E::Moonshine,
       true,
       {"en"},
       false,
       true,
       false,
       false,
       0.70f,
       0.90f},
      {"moonshine-tiny-streaming-en",
       "Moonshine V2 Tiny",
       "Ultra-fast, English only",
       "moonshine-tiny-streaming-en",
       "/moonshine-tiny-streaming-en.tar.gz",
       31,
       E::MoonshineStreaming,
       true,
       {"en"},
       false,
       true,
       false,
       false,
       0.55f,
       0.95f},
      {"moonshine-small-streaming-en",
       "Moonshine V2 Small",
       "Fast, English only. Good balance of speed and accuracy.",
       "moonshine-small-streaming-en",
       "/moonshine-small-streaming-en.tar.gz",
       99,
       E::MoonshineStreaming,
       true,
       {"en"},
       false,
       true,
       false,
       false,
       0.65f,
       0.90f},
      {"moonshine-medium-streaming-en",
       "Moonshine V2 Medium",
       "English only. High quality.",
       "moonshine-medium-streaming-en",
       "/moonshine-medium-streaming-en.tar.gz",
       192,
       E::MoonshineStreaming,
       true,
       {"en"},
       false,
       true,
       false,
       false,
       0.75f,
       0.80f},
      {"sense-voice-int8",
       "SenseVoice",
       "Very fast. Chinese, English, Japanese, Korean, Cantonese.",
       "sense-voice-int8",
       "/sense-voice-int8.tar.gz",
       152,
       E::SenseVoice,
       true,
       {"zh", "en", "yue", "ja", "ko"},
       true,
       true,
       false,
       false,
       0.65f,
       0.95f},
      {"gigaam-v3-e2e-ctc",
       "GigaAM v3",
       "Russian speech recognition. Fast and accurate.",
       "giga-am-v3-int8",
       "/giga-am-v3-int8.tar.gz",
       151,
       E::GigaAM,
       true,
       {"ru"},
       false,
       true,
       false,
       false,
       0.85f,
       0.75f},
      {"canary-180m-flash",
       "Canary 180M Flash",
       "Very fast. English, German, Spanish, French. Supports translation.",
       "canary-180m-flash",
       "/canary-180m-flash.tar.gz",
       146,
       E::Canary,
       true,
       {"en", "de", "es", "fr"},
       true,
       false,
       true,
       false,
       0.75f,
       0.85f},
      {"canary-1b-v2", "Canary 1B v2", "Accurate multilingual. 25 European languages. Supports translation.",
       "canary-1b-v2", "/canary-1b-v2.tar.gz", 691, E::Canary, true, kE25, true, false, true, false, 0.85f,
       0.70f},
      {"cohere-int8", "Cohere", "A large, slower, but very accurate multilingual model.", "cohere-int8",
       "/cohere-int8.tar.gz", 1708, E::Cohere, true, kC14, true, true, false, false, 0.90f, 0.60f},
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
    m.is_directory = r.dir;
    m.engine_type = r.engine;
    m.supported_languages = r.langs;
    m.supports_language_selection = r.sel;
    m.supports_language_detection = r.detect;
    m.supports_translation = r.transl;
    m.is_recommended = r.rec;
    m.accuracy_score = r.accuracy;
    m.speed_score = r.speed;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace pravik::models
