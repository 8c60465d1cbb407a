// The shared ground of the ONNX speech-model library: its error value, the process-wide
// accelerator preference, the creation of one ONNX Runtime session per model file with the
// library's fixed options, the choice among quantised model files, custom metadata, and small
// helpers to build input tensors and read outputs. Every family folder opens its graphs here.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pravik::onnx {

namespace fs = std::filesystem;

inline constexpr std::string_view kSessionTarget = "onnx_models::onnx::session";

// The library's error. display() is what the application shows and logs.
struct OnnxModelError {
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };
  Kind kind = Kind::Other;
  std::string text;  // the path for ModelNotFound, otherwise the message

  std::string display() const;

  static OnnxModelError model_not_found(const fs::path& path) { return {Kind::ModelNotFound, path.string()}; }
  static OnnxModelError inference(std::string t) { return {Kind::Inference, std::move(t)}; }
  static OnnxModelError audio(std::string t) { return {Kind::Audio, std::move(t)}; }
  static OnnxModelError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static OnnxModelError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static OnnxModelError other(std::string t) { return {Kind::Other, std::move(t)}; }
};

inline std::string error_message(const OnnxModelError& error) {
  return error.display();
}

// A value or an OnnxModelError; nothing of this library throws to its callers.
template <class T>
using OnnxResult = Result<T, OnnxModelError>;

struct Unit {};
using OnnxStatus = OnnxResult<Unit>;

// The accelerator preference; the byte values are those of the application's setting.
enum class ZodAccelerator : std::uint8_t { Auto = 0, Cpu = 1, Cuda = 2, DirectMl = 3, Rocm = 4, CoreMl = 5 };
void set_zod_accelerator(ZodAccelerator a);
ZodAccelerator zod_accelerator();

enum class Quantization { None, Fp16, Int8 };

// One declared input or output of a graph.
struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;  // -1 for a dynamic dimension
  std::string debug() const;
};

// Outputs of one run, by name.
class NamedValues {
 public:
  void add(std::string name, Ort::Value v) { items_.emplace_back(std::move(name), std::move(v)); }
  Ort::Value* find(std::string_view name);
  // Moves a value out (the entry stays, empty).
  std::optional<Ort::Value> take(std::string_view name);
  std::vector<std::pair<std::string, Ort::Value>>& items() { return items_; }

 private:
  std::vector<std::pair<std::string, Ort::Value>> items_;
};

// One input of a run: a name and a value (which may view memory the caller keeps alive).
struct NamedInput {
  std::string name;
  Ort::Value value;
};

class OnnxSession {
 public:
  OnnxSession(std::unique_ptr<Ort::Session> s, std::vector<ValueInfo> in, std::vector<ValueInfo> out)
      : session_(std::move(s)), inputs_(std::move(in)), outputs_(std::move(out)) {}
  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  const ValueInfo* input(std::string_view name) const;
  const ValueInfo* output(std::string_view name) const;
  Ort::Session& ort() { return *session_; }
  // Runs with the given inputs and returns every declared output. ONNX Runtime's failures are
  // Inference errors with its message.
  OnnxResult<NamedValues> run(std::vector<NamedInput>& inputs);

 private:
  std::unique_ptr<Ort::Session> session_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
};

// The process's ONNX Runtime environment, made on first use.
Ort::Env& ort_env();

OnnxResult<OnnxSession> create_onnx_session(const fs::path& model,
                                            std::optional<std::size_t> intra_threads = {});
fs::path model_file_name(const fs::path& dir, std::string_view base, Quantization q);
OnnxResult<fs::path> resolve_model_file(const fs::path& dir, std::string_view first, std::string_view second,
                                        std::string_view reported);
OnnxResult<std::optional<std::string>> read_model_metadata(OnnxSession& s, std::string_view key);
OnnxResult<std::optional<std::int32_t>> parse_metadata_value(OnnxSession& s, std::string_view key,
                                                             std::optional<std::int32_t> fallback);
OnnxResult<std::optional<std::vector<float>>> parse_metadata_floats(OnnxSession& s, std::string_view key);

// The parsers behind the metadata readers; the reason texts are those the errors carry.
std::variant<std::int32_t, std::string> parse_i32(std::string_view text);
std::variant<std::vector<float>, std::string> parse_float_list(std::string_view text);

// Input tensors over memory the caller keeps alive for the run.
Ort::MemoryInfo& cpu_memory();
Ort::Value tensor_view(std::span<float> data, std::span<const std::int64_t> shape);
Ort::Value tensor_view(std::span<std::int64_t> data, std::span<const std::int64_t> shape);
Ort::Value tensor_view(std::span<std::int32_t> data, std::span<const std::int64_t> shape);
// An owning tensor (copied values), for small inputs.
Ort::Value tensor_i64(std::vector<std::int64_t> values, std::vector<std::int64_t> shape);
Ort::Value tensor_i32(std::vector<std::int32_t> values, std::vector<std::int64_t> shape);
Ort::Value tensor_f32(std::span<const float> values, std::vector<std::int64_t> shape);
Ort::Value tensor_bool(bool value, std::vector<std::int64_t> shape);

// A read-only view of an output's values after its element type was checked.
template <class T>
struct TensorData {
  const T* data = nullptr;
  std::size_t count = 0;
  std::vector<std::int64_t> shape;
  std::span<const T> values() const { return {data, count}; }
};
OnnxResult<TensorData<float>> read_f32(const Ort::Value& v, std::string_view name);
OnnxResult<TensorData<std::int64_t>> read_i64(const Ort::Value& v, std::string_view name);
std::string shape_text(std::span<const std::int64_t> shape);

// Nanoseconds this process has spent inside session runs; benchmarks read it.
std::uint64_t session_run_nanoseconds();

// Durations in the largest unit in which they are at least 1, without trailing zeros.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace pravik::onnx
