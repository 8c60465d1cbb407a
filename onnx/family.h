// What the seven ONNX families have in common as the application sees them: the transcription
// result, the options of one request, and one engine interface over a loaded model folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/session.h"

namespace pravik::onnx {

struct TranscriptionSegment {
  std::string text;
  float start = 0;
  float end = 0;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::vector<TranscriptionSegment>> segments;  // only families with timings set it
};

struct TranscribeOptions {
  std::optional<std::string> language;  // a short code; none or "auto" is automatic
  bool translate = false;
};

// In the order of the application's engine types.
enum class OnnxFamily { Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM, Canary, Cohere };
std::string_view family_name(OnnxFamily f);

// A loaded model. Not safe for two transcriptions at once; the caller serialises its use.
class OnnxEngine {
 public:
  virtual ~OnnxEngine() = default;
  virtual OnnxFamily family() const = 0;
  virtual OnnxResult<TranscriptionResult> transcribe(std::span<const float> samples,
                                                     const TranscribeOptions& options) = 0;
};

// Loads a model folder of the given family. Dropping the engine releases its sessions.
OnnxResult<std::unique_ptr<OnnxEngine>> load_onnx_model(OnnxFamily family, const fs::path& folder);

// Runs `body`, turning what ONNX Runtime or the allocator throws into an error value.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Ort::Exception& e) {
    return OnnxModelError::inference(e.what());
  } catch (const std::bad_alloc&) {
    return OnnxModelError::other("out of memory");
  } catch (const std::exception& e) {
    return OnnxModelError::other(e.what());
  }
}

}  // namespace pravik::onnx
