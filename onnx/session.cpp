// Session creation, model-file choice, metadata and tensor helpers of the ONNX library. ONNX
// Runtime's C++ API throws; every call into it here is caught and turned into an error value.
#include "onnx/session.h"

#include <cpu_provider_factory.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::onnx {

namespace {

std::atomic<std::uint8_t> g_accelerator{0};
std::atomic<std::uint64_t> g_run_ns{0};

const char* element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    default:
      return "other";
  }
}

ValueInfo describe(const std::string& name, const Ort::TypeInfo& type) {
  ValueInfo v;
  v.name = name;
  if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
    auto t = type.GetTensorTypeAndShapeInfo();
    v.is_tensor = true;
    v.element = t.GetElementType();
    v.shape = t.GetShape();
  }
  return v;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string OnnxModelError::display() const {
  switch (kind) {
    case Kind::ModelNotFound:
      return "model not found: " + text;
    case Kind::Inference:
      return "inference error: " + text;
    case Kind::Audio:
      return "audio error: " + text;
    case Kind::Config:
      return "config error: " + text;
    case Kind::Io:
    case Kind::Other:
      break;
  }
  return text;
}

void set_zod_accelerator(ZodAccelerator a) {
  g_accelerator.store(std::uint8_t(a), std::memory_order_relaxed);
}
ZodAccelerator zod_accelerator() {
  return ZodAccelerator(g_accelerator.load(std::memory_order_relaxed));
}

std::string ValueInfo::debug() const {
  if (!is_tensor) return "non-tensor";
  std::string s = std::string(element_name(element)) + "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return s + "]";
}

Ort::Value* NamedValues::find(std::string_view name) {
  for (auto& [n, v] : items_)
    if (n == name && v) return &v;
  return nullptr;
}

std::optional<Ort::Value> NamedValues::take(std::string_view name) {
  if (auto* v = find(name)) return std::move(*v);
  return std::nullopt;
}

const ValueInfo* OnnxSession::input(std::string_view name) const {
  for (auto& v : inputs_)
    if (v.name == name) return &v;
  return nullptr;
}
const ValueInfo* OnnxSession::output(std::string_view name) const {
  for (auto& v : outputs_)
    if (v.name == name) return &v;
  return nullptr;
}

OnnxResult<NamedValues> OnnxSession::run(std::vector<NamedInput>& inputs) {
  std::vector<const char*> in_names, out_names;
  std::vector<Ort::Value> values;
  in_names.reserve(inputs.size());
  values.reserve(inputs.size());
  for (auto& in : inputs) {
    in_names.push_back(in.name.c_str());
    values.push_back(std::move(in.value));
  }
  for (auto& o : outputs_) out_names.push_back(o.name.c_str());
  const auto start = std::chrono::steady_clock::now();
  try {
    auto outs = session_->Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(),
                              out_names.data(), out_names.size());
    g_run_ns.fetch_add(std::uint64_t((std::chrono::steady_clock::now() - start).count()),
                       std::memory_order_relaxed);
    NamedValues result;
    for (std::size_t i = 0; i < outs.size(); ++i) result.add(outputs_[i].name, std::move(outs[i]));
    // Inputs go back to the caller, who may feed them again (caches, encoder outputs).
    for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i].value = std::move(values[i]);
    return result;
  } catch (const Ort::Exception& e) {
    g_run_ns.fetch_add(std::uint64_t((std::chrono::steady_clock::now() - start).count()),
                       std::memory_order_relaxed);
    return OnnxModelError::inference(e.what());
  }
}

namespace {

// ONNX Runtime's own threads (a session's intra- and inter-op pools) are made here, through the
// program's thread maker, so that the system refusing one is answered with a message and a session
// on the calling thread alone rather than by the runtime ending the process. A pool refused a thread
// after it got some never ends those (they wait for work, and its unwinding joins them), so the room
// for a whole session's threads is asked for first; the hook's refusal covers the first thread.
std::atomic<std::uint64_t> g_threads_refused{0};

// The threads the runtime makes for one session: its intra-op pool less the calling thread and, run
// in parallel, its inter-op pool, both sized by the machine's cores where no count is set.
int runtime_threads_wanted(std::optional<std::size_t> intra_threads) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const int intra = intra_threads && *intra_threads > 0 ? int(*intra_threads) : cores;
  return (intra - 1) + (cores - 1);
}

void run_on_one_thread(Ort::SessionOptions& options, const fs::path& model) {
  log::warn(kSessionTarget,
            "The system refused the threads for {}; the model runs on one thread, more slowly.",
            model.filename().string());
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
}

// What the runtime holds for each of its threads, until it joins it.
struct RuntimeThread {
  std::thread thread;
};

OrtCustomThreadHandle make_runtime_thread(void*, OrtThreadWorkerFn work, void* param) {
  auto t = try_start_thread("a speech model's computation", [work, param] {
    pthread_setname_np(pthread_self(), "onnx-compute");
    work(param);
  });
  if (!t) {
    g_threads_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return reinterpret_cast<OrtCustomThreadHandle>(new RuntimeThread{std::move(*t)});
}

void join_runtime_thread(OrtCustomThreadHandle handle) {
  auto* t = reinterpret_cast<RuntimeThread*>(const_cast<OrtCustomHandleType*>(handle));
  if (t->thread.joinable()) t->thread.join();
  delete t;
}

}  // namespace

Ort::Env& ort_env() {
  // Never destroyed: threads of the runtime's own can still be running while the process exits, and
  // an environment torn down by the exit handlers would be read after it is freed.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "pravik-onnx");
  return *env;
}

OnnxResult<OnnxSession> create_onnx_session(const fs::path& model, std::optional<std::size_t> intra_threads) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    if (intra_threads && *intra_threads > 0) options.SetIntraOpNumThreads(int(*intra_threads));
    options.SetExecutionMode(ORT_PARALLEL);
    options.SetCustomCreateThreadFn(make_runtime_thread);
    options.SetCustomJoinThreadFn(join_runtime_thread);
    switch (zod_accelerator()) {
      case ZodAccelerator::Cuda:
        log::warn(
            kSessionTarget,
            "Accelerator set to CUDA but CUDA support is not enabled in this build; falling back to CPU");
        break;
      case ZodAccelerator::DirectMl:
        log::warn(
            kSessionTarget,
            "Accelerator set to DirectML but DirectML support is not enabled in this build; falling back "
            "to CPU");
        break;
      case ZodAccelerator::Rocm:
        log::warn(
            kSessionTarget,
            "Accelerator set to ROCm but ROCm support is not enabled in this build; falling back to CPU");
        break;
      default:
        break;
    }
    options.DisableCpuMemArena();
    Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0));
    std::error_code ec;
    if (!fs::exists(model, ec))
      return OnnxModelError::inference("File at `" + model.string() + "` does not exist");
    if (const int wanted = runtime_threads_wanted(intra_threads); room_for_threads(wanted) < wanted)
      run_on_one_thread(options, model);
    std::unique_ptr<Ort::Session> session;
    const std::uint64_t refused_before = g_threads_refused.load(std::memory_order_relaxed);
    try {
      session = std::make_unique<Ort::Session>(ort_env(), model.c_str(), options);
    } catch (const Ort::Exception&) {
      if (g_threads_refused.load(std::memory_order_relaxed) == refused_before) throw;
      run_on_one_thread(options, model);
      session = std::make_unique<Ort::Session>(ort_env(), model.c_str(), options);
    }
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<ValueInfo> ins, outs;
    for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
      auto name = session->GetInputNameAllocated(i, alloc);
      ins.push_back(describe(name.get(), session->GetInputTypeInfo(i)));
      log::info(kSessionTarget, "Model input: name={}, type={}", ins.back().name, ins.back().debug());
    }
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      auto name = session->GetOutputNameAllocated(i, alloc);
      outs.push_back(describe(name.get(), session->GetOutputTypeInfo(i)));
      log::info(kSessionTarget, "Model output: name={}, type={}", outs.back().name, outs.back().debug());
    }
    return OnnxSession(std::move(session), std::move(ins), std::move(outs));
  } catch (const Ort::Exception& e) {
    return OnnxModelError::inference(e.what());
  } catch (const std::bad_alloc&) {
    return OnnxModelError::other("out of memory while opening " + model.string());
  }
}

fs::path model_file_name(const fs::path& dir, std::string_view base, Quantization q) {
  if (q == Quantization::None) return dir / (std::string(base) + ".onnx");
  const std::string w = q == Quantization::Fp16 ? "fp16" : "int8";
  const fs::path p = dir / (std::string(base) + "." + w + ".onnx");
  if (file_exists(p)) {
    log::info(kSessionTarget, "Loading {} model: {}", w, p.string());
    return p;
  }
  log::warn(kSessionTarget, "{} model not found at {}, falling back to {}.onnx", w, p.string(), base);
  return dir / (std::string(base) + ".onnx");
}

OnnxResult<fs::path> resolve_model_file(const fs::path& dir, std::string_view first, std::string_view second,
                                        std::string_view reported) {
  for (const fs::path& folder : {dir, dir / "onnx"})
    for (std::string_view name : {first, second})
      if (file_exists(folder / name)) return folder / name;
  return OnnxModelError::model_not_found(dir / reported);
}

OnnxResult<std::optional<std::string>> read_model_metadata(OnnxSession& s, std::string_view key) {
  if (key.find('\0') != std::string_view::npos)
    return OnnxModelError::inference("metadata key holds a NUL byte");
  try {
    Ort::ModelMetadata meta = s.ort().GetModelMetadata();
    Ort::AllocatorWithDefaultOptions alloc;
    auto value = meta.LookupCustomMetadataMapAllocated(std::string(key).c_str(), alloc);
    if (!value) return std::optional<std::string>();
    std::string text = value.get();
    if (text.empty()) return std::optional<std::string>();
    // Text that is not valid UTF-8 counts as absent.
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > text.size()) return std::optional<std::string>();
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::optional<std::string>();
      i += n;
    }
    return std::optional<std::string>(std::move(text));
  } catch (const Ort::Exception& e) {
    return OnnxModelError::inference(e.what());
  }
}

std::variant<std::int32_t, std::string> parse_i32(std::string_view t) {
  if (t.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
    if (t.size() == 1) return std::string("invalid digit found in string");
  }
  std::int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::string("invalid digit found in string");
    v = v * 10 + (t[i] - '0');
    if (v > std::int64_t(INT32_MAX) + 1)
      return std::string(negative ? "number too small to fit in target type"
                                  : "number too large to fit in target type");
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return std::string("number too large to fit in target type");
  if (v < INT32_MIN) return std::string("number too small to fit in target type");
  return std::int32_t(v);
}

std::variant<std::vector<float>, std::string> parse_float_list(std::string_view text) {
  std::vector<float> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.empty()) return std::string("cannot parse float from empty string");
    // An optional "+" sign, then what from_chars reads (it takes "-", "inf" and "nan" itself).
    std::string_view p = piece;
    if (p[0] == '+') p.remove_prefix(1);
    if (p.empty() || p[0] == '+' || (piece[0] == '+' && p[0] == '-'))
      return std::string("invalid float literal");
    float v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (end != p.data() + p.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
      return std::string("invalid float literal");
    if (ec == std::errc::result_out_of_range) v = std::strtof(std::string(p).c_str(), nullptr);
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

OnnxResult<std::optional<std::int32_t>> parse_metadata_value(OnnxSession& s, std::string_view key,
                                                             std::optional<std::int32_t> fallback) {
  auto text = read_model_metadata(s, key);
  if (!text)
    return OnnxModelError::config(
        fmt::format("failed to read metadata '{}': {}", key, text.error().display()));
  if (!*text) return fallback;
  auto parsed = parse_i32(**text);
  if (auto* reason = std::get_if<std::string>(&parsed))
    return OnnxModelError::config(fmt::format("failed to parse '{}': {}", key, *reason));
  return std::optional<std::int32_t>(std::get<std::int32_t>(parsed));
}

OnnxResult<std::optional<std::vector<float>>> parse_metadata_floats(OnnxSession& s, std::string_view key) {
  auto text = read_model_metadata(s, key);
  if (!text)
    return OnnxModelError::config(
        fmt::format("failed to read metadata '{}': {}", key, text.error().display()));
  if (!*text) return std::optional<std::vector<float>>();
  auto parsed = parse_float_list(**text);
  if (auto* reason = std::get_if<std::string>(&parsed))
    return OnnxModelError::config(fmt::format("failed to parse floats in '{}': {}", key, *reason));
  return std::optional<std::vector<float>>(std::move(std::get<std::vector<float>>(parsed)));
}

Ort::MemoryInfo& cpu_memory() {
  static Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  return info;
}

Ort::Value tensor_view(std::span<float> d, std::span<const std::int64_t> shape) {
  return Ort::Value::CreateTensor<float>(cpu_memory(), d.data(), d.size(), shape.data(), shape.size());
}
Ort::Value tensor_view(std::span<std::int64_t> d, std::span<const std::int64_t> shape) {
  return Ort::Value::CreateTensor<std::int64_t>(cpu_memory(), d.data(), d.size(), shape.data(), shape.size());
}
Ort::Value tensor_view(std::span<std::int32_t> d, std::span<const std::int64_t> shape) {
  return Ort::Value::CreateTensor<std::int32_t>(cpu_memory(), d.data(), d.size(), shape.data(), shape.size());
}

namespace {
template <class T>
Ort::Value owning(std::span<const T> values, const std::vector<std::int64_t>& shape) {
  Ort::AllocatorWithDefaultOptions alloc;
  auto v = Ort::Value::CreateTensor<T>(alloc, shape.data(), shape.size());
  if (!values.empty()) std::copy(values.begin(), values.end(), v.template GetTensorMutableData<T>());
  return v;
}
}  // namespace

Ort::Value tensor_i64(std::vector<std::int64_t> values, std::vector<std::int64_t> shape) {
  return owning<std::int64_t>(values, shape);
}
Ort::Value tensor_i32(std::vector<std::int32_t> values, std::vector<std::int64_t> shape) {
  return owning<std::int32_t>(values, shape);
}
Ort::Value tensor_f32(std::span<const float> values, std::vector<std::int64_t> shape) {
  return owning<float>(values, shape);
}
Ort::Value tensor_bool(bool value, std::vector<std::int64_t> shape) {
  Ort::AllocatorWithDefaultOptions alloc;
  auto v = Ort::Value::CreateTensor<bool>(alloc, shape.data(), shape.size());
  *v.GetTensorMutableData<bool>() = value;
  return v;
}

namespace {
template <class T>
OnnxResult<TensorData<T>> read_as(const Ort::Value& v, std::string_view name,
                                  ONNXTensorElementDataType want) {
  try {
    if (!v.IsTensor()) return OnnxModelError::inference(fmt::format("output {} is not a tensor", name));
    auto info = v.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != want)
      return OnnxModelError::inference(fmt::format("output {} holds {} values, expected {}", name,
                                                   element_name(info.GetElementType()), element_name(want)));
    TensorData<T> t;
    t.shape = info.GetShape();
    t.count = info.GetElementCount();
    t.data = v.GetTensorData<T>();
    return t;
  } catch (const Ort::Exception& e) {
    return OnnxModelError::inference(e.what());
  }
}
}  // namespace

OnnxResult<TensorData<float>> read_f32(const Ort::Value& v, std::string_view name) {
  return read_as<float>(v, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
OnnxResult<TensorData<std::int64_t>> read_i64(const Ort::Value& v, std::string_view name) {
  return read_as<std::int64_t>(v, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::uint64_t session_run_nanoseconds() {
  return g_run_ns.load(std::memory_order_relaxed);
}

std::string duration_text(std::chrono::nanoseconds d) {
  const double ns = double(d.count());
  auto fmt_unit = [](double v, const char* unit) {
    std::string s = fmt::format("{:.3f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns >= 1e9) return fmt_unit(ns / 1e9, "s");
  if (ns >= 1e6) return fmt_unit(ns / 1e6, "ms");
  if (ns >= 1e3) return fmt_unit(ns / 1e3, "µs");
  return fmt_unit(ns, "ns");
}

}  // namespace pravik::onnx
