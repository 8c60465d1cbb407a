// SileroVad over the ONNX Runtime C++ API. Exceptions of that API stay inside this file; callers
// see error values. The ONNX Runtime environment is made once per process.
#include "app/audio/vad/silero.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace pravik::audio::vad {

namespace {

Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "pravik-vad");
  return env;
}

// The combined-state model was trained with the last 64 samples of the previous frame in front.
constexpr size_t kContext = 64;

}  // namespace

struct SileroVad::Impl {
  std::unique_ptr<Ort::Session> session;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  bool combined_state = false;
  std::array<float, 128> h{};
  std::array<float, 128> c{};
  std::array<float, 256> state{};
  std::array<float, kContext> context{};
  std::vector<float> input;
  int64_t sr = 16000;
};

SileroVad::SileroVad() : impl_(std::make_unique<Impl>()) {}
SileroVad::~SileroVad() = default;

Result<std::unique_ptr<SileroVad>> SileroVad::load(const std::filesystem::path& model) {
  std::error_code ec;
  if (!std::filesystem::exists(model, ec))
    return make_error("Failed to create VAD: File at `" + model.string() + "` does not exist");
  std::unique_ptr<SileroVad> vad(new SileroVad);
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    vad->impl_->session = std::make_unique<Ort::Session>(ort_env(), model.c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    bool has_state = false, has_hc = false;
    for (size_t i = 0; i < vad->impl_->session->GetInputCount(); ++i) {
      auto name = vad->impl_->session->GetInputNameAllocated(i, alloc);
      std::string n = name.get();
      if (n == "state") has_state = true;
      if (n == "h" || n == "c") has_hc = true;
    }
    if (has_state == has_hc)
      return make_error("Failed to create VAD: the model has neither the h/c nor the state inputs");
    vad->impl_->combined_state = has_state;
  } catch (const std::exception& e) {
    return make_error(std::string("Failed to create VAD: ") + e.what());
  }
  return vad;
}

Result<float> SileroVad::probability(std::span<const float> frame) {
  auto& m = *impl_;
  const size_t want = frame_samples();
  if (frame.size() != want)
    return make_error("expected " + std::to_string(want) + " samples, got " + std::to_string(frame.size()));
  try {
    float p = 0;
    if (m.combined_state) {
      m.input.assign(m.context.begin(), m.context.end());
      m.input.insert(m.input.end(), frame.begin(), frame.end());
      std::array<int64_t, 2> in_shape{1, static_cast<int64_t>(m.input.size())};
      std::array<int64_t, 3> st_shape{2, 1, 128};
      std::array<Ort::Value, 3> inputs{
          Ort::Value::CreateTensor<float>(m.memory, m.input.data(), m.input.size(), in_shape.data(), 2),
          Ort::Value::CreateTensor<float>(m.memory, m.state.data(), m.state.size(), st_shape.data(), 3),
          Ort::Value::CreateTensor<int64_t>(m.memory, &m.sr, 1, nullptr, 0)};
      const char* in_names[] = {"input", "state", "sr"};
      const char* out_names[] = {"output", "stateN"};
      auto out = m.session->Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 2);
      const float* st = out[1].GetTensorData<float>();
      if (out[1].GetTensorTypeAndShapeInfo().GetElementCount() != m.state.size())
        return make_error("Silero VAD error: unexpected state size");
      std::copy_n(st, m.state.size(), m.state.begin());
      p = out[0].GetTensorData<float>()[0];
      std::copy(frame.end() - kContext, frame.end(), m.context.begin());
    } else {
      m.input.assign(frame.begin(), frame.end());
      std::array<int64_t, 2> in_shape{1, static_cast<int64_t>(want)};
      std::array<int64_t, 1> sr_shape{1};
      std::array<int64_t, 3> st_shape{2, 1, 64};
      std::array<Ort::Value, 4> inputs{
          Ort::Value::CreateTensor<float>(m.memory, m.input.data(), m.input.size(), in_shape.data(), 2),
          Ort::Value::CreateTensor<int64_t>(m.memory, &m.sr, 1, sr_shape.data(), 1),
          Ort::Value::CreateTensor<float>(m.memory, m.h.data(), m.h.size(), st_shape.data(), 3),
          Ort::Value::CreateTensor<float>(m.memory, m.c.data(), m.c.size(), st_shape.data(), 3)};
      const char* in_names[] = {"input", "sr", "h", "c"};
      const char* out_names[] = {"output", "hn", "cn"};
      auto out = m.session->Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 3);
      std::copy_n(out[1].GetTensorData<float>(), 128, m.h.begin());
      std::copy_n(out[2].GetTensorData<float>(), 128, m.c.begin());
      p = out[0].GetTensorData<float>()[0];
    }
    return p;
  } catch (const std::exception& e) {
    return make_error(std::string("Silero VAD error: ") + e.what());
  }
}

size_t SileroVad::frame_samples() const {
  return impl_->combined_state ? kFrameCombinedState : kFrameSplitState;
}

Result<bool> SileroVad::is_voice(std::span<const float> frame) {
  auto p = probability(frame);
  if (!p) return p.error();
  return *p > kThreshold;
}

Result<VadFrame> SileroVad::push_frame(std::span<const float> frame) {
  auto v = is_voice(frame);
  if (!v) return v.error();
  return *v ? VadFrame::keep(frame) : VadFrame::noise();
}

void SileroVad::reset() {
  impl_->h.fill(0);
  impl_->c.fill(0);
  impl_->state.fill(0);
  impl_->context.fill(0);
}

}  // namespace pravik::audio::vad
