// The engine interface over the seven family records: one small adapter per family.
#include "onnx/family.h"

#include "onnx/canary/canary.h"
#include "onnx/cohere/cohere.h"
#include "onnx/gigaam/gigaam.h"
#include "onnx/moonshine/model.h"
#include "onnx/moonshine/streaming.h"
#include "onnx/parakeet/parakeet.h"
#include "onnx/sensevoice/sensevoice.h"

namespace pravik::onnx {

std::string_view family_name(OnnxFamily f) {
  switch (f) {
    case OnnxFamily::Parakeet:
      return "parakeet";
    case OnnxFamily::Moonshine:
      return "moonshine";
    case OnnxFamily::MoonshineStreaming:
      return "moonshine streaming";
    case OnnxFamily::SenseVoice:
      return "SenseVoice";
    case OnnxFamily::GigaAM:
      return "gigaam";
    case OnnxFamily::Canary:
      return "canary";
    case OnnxFamily::Cohere:
      return "cohere";
  }
  return "onnx";
}

namespace {

template <class Model, OnnxFamily F, class Run>
class Engine final : public OnnxEngine {
 public:
  Engine(Model m, Run run) : model_(std::move(m)), run_(run) {}
  OnnxFamily family() const override { return F; }
  OnnxResult<TranscriptionResult> transcribe(std::span<const float> samples,
                                             const TranscribeOptions& o) override {
    return guarded([&] { return run_(model_, samples, o); });
  }

 private:
  Model model_;
  Run run_;
};

template <OnnxFamily F, class Model, class Run>
OnnxResult<std::unique_ptr<OnnxEngine>> wrap(OnnxResult<Model> loaded, Run run) {
  if (!loaded) return loaded.error();
  return std::unique_ptr<OnnxEngine>(new Engine<Model, F, Run>(std::move(*loaded), run));
}

}  // namespace

OnnxResult<std::unique_ptr<OnnxEngine>> load_onnx_model(OnnxFamily family, const fs::path& folder) {
  using O = const TranscribeOptions&;
  using S = std::span<const float>;
  switch (family) {
    case OnnxFamily::Parakeet:
      return wrap<OnnxFamily::Parakeet>(
          parakeet_load(folder), [](ParakeetOnnxModel& m, S s, O) { return parakeet_transcribe_text(m, s); });
    case OnnxFamily::Moonshine:
      return wrap<OnnxFamily::Moonshine>(moonshine_load(folder), [](MoonshineOnnxModel& m, S s, O) {
        return moonshine_transcribe_text(m, s);
      });
    case OnnxFamily::MoonshineStreaming:
      return wrap<OnnxFamily::MoonshineStreaming>(
          moonshine_streaming_load(folder),
          [](MoonshineStreamingOnnxModel& m, S s, O) { return moonshine_streaming_transcribe_text(m, s); });
    case OnnxFamily::SenseVoice:
      return wrap<OnnxFamily::SenseVoice>(sensevoice_load(folder), [](SenseVoiceOnnxModel& m, S s, O o) {
        return sensevoice_transcribe_text(m, s, o);
      });
    case OnnxFamily::GigaAM:
      return wrap<OnnxFamily::GigaAM>(gigaam_load(folder),
                                      [](GigaamOnnxModel& m, S s, O) { return gigaam_transcribe(m, s); });
    case OnnxFamily::Canary:
      return wrap<OnnxFamily::Canary>(
          canary_load(folder), [](CanaryOnnxModel& m, S s, O o) { return canary_transcribe(m, s, o); });
    case OnnxFamily::Cohere:
      return wrap<OnnxFamily::Cohere>(
          cohere_load(folder), [](CohereOnnxModel& m, S s, O o) { return cohere_transcribe(m, s, o); });
  }
  return OnnxModelError::other("unknown ONNX model family");
}

}  // namespace pravik::onnx
