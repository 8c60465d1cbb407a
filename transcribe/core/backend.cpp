// Device choice and backend initialisation for a model, guarded teardown, environment switches,
// and the weight helpers. Device initialisation and teardown are contained: a device that throws
// is skipped and a free that throws is logged, never propagated.
#include "core/backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>

#include "blocks/mel_frontend.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-metal.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe {

void init_backends_once() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_time_init(); });
}

bool env_flag(const char* name) {
  if (name == nullptr) return false;
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void apply_flash_attn_env(bool& a, bool& b) {
  if (env_flag("TRANSCRIBE_NO_FLASH")) a = b = false;
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) a = b = true;
}

bool multitalker_ref_bg_compat() {
  static const bool value = std::getenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT") != nullptr;
  return value;
}

namespace {

#ifdef TRANSCRIBE_FAULT_INJECTION
// The fault switches exist only in the test build of the core: "*" or a substring of the name.
bool fault_selects(const char* variable, const char* name) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return false;
  if (std::strcmp(v, "*") == 0) return true;
  return name != nullptr && std::strstr(name, v) != nullptr;
}
bool fault_teardown() {
  const char* v = std::getenv("TRANSCRIBE_TEST_TEARDOWN_THROW");
  return v != nullptr && *v != '\0';
}
#else
bool fault_selects(const char*, const char*) {
  return false;
}
bool fault_teardown() {
  return false;
}
#endif

bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

const char* dev_name_or(ggml_backend_dev_t dev) {
  const char* n = dev ? ggml_backend_dev_name(dev) : nullptr;
  return n ? n : "?";
}

bool lacks_simdgroup_mm(ggml_backend_t backend) {
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  if (fault_selects("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", dev ? ggml_backend_dev_name(dev) : nullptr)) {
    return true;
  }
  return ggml_backend_is_metal(backend) && !ggml_backend_metal_supports_family(backend, 7);
}

ggml_backend_t init_cpu(const char* caller) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) log_printf(LOG_ERROR, "%s: failed to initialize CPU backend", caller);
  return cpu;
}

int32_t required_kind(int32_t request) {
  switch (request) {
    case 1:
    case 4:
      return KIND_CPU;
    case 2:
      return KIND_METAL;
    case 3:
      return KIND_VULKAN;
    case 5:
      return KIND_CUDA;
    case 6:
      return KIND_ROCM;
    default:
      return KIND_UNKNOWN;
  }
}

template <class Fn>
void guarded_free(const char* fn_name, Fn&& free_fn) noexcept {
  try {
    free_fn();
    if (fault_teardown()) throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
  } catch (const std::exception& e) {
    log_printf(LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn_name, e.what());
  } catch (...) {
    log_printf(LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
               fn_name);
  }
}

}  // namespace

const char* backend_name(int32_t kind) {
  switch (kind) {
    case KIND_CPU:
      return "cpu";
    case KIND_METAL:
      return "metal";
    case KIND_VULKAN:
      return "vulkan";
    case KIND_CUDA:
      return "cuda";
    case KIND_ROCM:
      return "rocm";
    case KIND_SYCL:
      return "sycl";
    case KIND_ACCEL:
      return "accel";
    case KIND_GPU:
      return "gpu";
    default:
      return "unknown";
  }
}

int32_t backend_kind_of_registry(int device_type, const char* reg) {
  switch (device_type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU:
      return KIND_CPU;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL:
      return KIND_ACCEL;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
      if (starts_with(reg, "MTL") || starts_with(reg, "Metal")) return KIND_METAL;
      if (starts_with(reg, "Vulkan")) return KIND_VULKAN;
      if (starts_with(reg, "CUDA")) return KIND_CUDA;
      if (starts_with(reg, "ROCm")) return KIND_ROCM;
      if (starts_with(reg, "SYCL")) return KIND_SYCL;
      return KIND_GPU;
    default:
      return KIND_UNKNOWN;
  }
}

int32_t device_backend_kind(ggml_backend_device* device) {
  if (device == nullptr) return KIND_UNKNOWN;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  return backend_kind_of_registry(static_cast<int>(ggml_backend_dev_type(device)),
                                  reg ? ggml_backend_reg_name(reg) : nullptr);
}

bool device_is_registered(const ggml_backend_device* device) {
  if (device == nullptr) return false;
  size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    if (ggml_backend_dev_get(i) == device) return true;
  }
  return false;
}

ggml_backend* init_device_contained(ggml_backend_device* device, const char* caller) {
  const char* name = dev_name_or(device);
  try {
    if (fault_selects("TRANSCRIBE_TEST_DEV_INIT_THROW", name)) {
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    }
    return ggml_backend_dev_init(device, nullptr);
  } catch (const std::exception& e) {
    log_printf(LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", caller, name, e.what());
  } catch (...) {
    log_printf(LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", caller, name);
  }
  return nullptr;
}

ggml_backend* init_gpu_backend(int32_t kind, const char* caller, int32_t& out_kind) {
  std::vector<ggml_backend_dev_t> candidates;
  const size_t n = ggml_backend_dev_count();
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (size_t i = 0; i < n; ++i) {
      ggml_backend_dev_t d = ggml_backend_dev_get(i);
      if (d != nullptr && ggml_backend_dev_type(d) == type) candidates.push_back(d);
    }
  }
  for (ggml_backend_dev_t d : candidates) {
    int32_t k = device_backend_kind(d);
    if (kind != KIND_GPU && k != kind) continue;
    ggml_backend_t b = init_device_contained(d, caller);
    if (b == nullptr) continue;
    if (lacks_simdgroup_mm(b)) {
      if (kind != KIND_GPU) {
        log_printf(
            LOG_WARN,
            "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may "
            "be incorrect and very slow",
            caller, dev_name_or(d));
      } else {
        log_printf(LOG_WARN,
                   "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", caller,
                   dev_name_or(d));
        safe_backend_free(b);
        continue;
      }
    }
    log_printf(LOG_INFO, "%s: using %s backend: %s", caller, backend_name(k), dev_name_or(d));
    out_kind = k;
    return b;
  }
  return nullptr;
}

void collect_accel_devices(std::vector<ggml_backend*>& out, const char* caller) {
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t d = ggml_backend_dev_get(i);
    if (d == nullptr || ggml_backend_dev_type(d) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t b = init_device_contained(d, caller);
    if (b == nullptr) continue;
    out.push_back(b);
    log_printf(LOG_INFO, "%s: using accel backend: %s", caller, dev_name_or(d));
  }
}

void free_backend_choice(BackendChoice& choice) {
  std::vector<ggml_backend*> seen;
  for (ggml_backend* b : choice.backends) {
    if (b == nullptr || std::find(seen.begin(), seen.end(), b) != seen.end()) continue;
    seen.push_back(b);
    safe_backend_free(b);
  }
  if (choice.primary != nullptr && std::find(seen.begin(), seen.end(), choice.primary) == seen.end()) {
    safe_backend_free(choice.primary);
  }
  choice = BackendChoice{};
}

int init_model_backend(int32_t request, const ggml_backend_device* device_in, const char* caller,
                       BackendChoice& choice) {
  // The choice is cleared, not freed: a caller's earlier choice stays the caller's to release.
  choice = BackendChoice{};
  choice.request = (request >= 0 && request <= 6) ? request : 0;
  auto* device = const_cast<ggml_backend_dev_t>(device_in);
  // On failure everything initialised so far is released, so the caller holds nothing.
  auto fail = [&](int status) {
    free_backend_choice(choice);
    return status;
  };
  auto add_cpu_last = [&](bool make_primary) -> int {
    ggml_backend_t cpu = init_cpu(caller);
    if (cpu == nullptr) return fail(TRANSCRIBE_ERR_BACKEND);
    if (make_primary) {
      choice.primary = cpu;
      choice.kind = KIND_CPU;
    }
    choice.backends.push_back(cpu);
    return TRANSCRIBE_OK;
  };

  if (device != nullptr) {
    if (request < 0 || request > 6) {
      log_printf(LOG_ERROR, "%s: invalid transcribe_backend_request value %d", caller, request);
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    if (!device_is_registered(device)) {
      log_printf(LOG_ERROR, "%s: device handle is not registered with this runtime", caller);
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    const int32_t kind = device_backend_kind(device);
    if (kind == KIND_ACCEL) {
      log_printf(LOG_ERROR, "%s: accelerator device %s cannot be a model primary", caller,
                 dev_name_or(device));
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    if (request != 0 && kind != required_kind(request)) {
      log_printf(LOG_ERROR, "%s: selected %s device does not match requested %s backend", caller,
                 backend_name(kind), backend_name(required_kind(request)));
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    ggml_backend_t b = init_device_contained(device, caller);
    if (b == nullptr) {
      log_printf(LOG_ERROR, "%s: failed to initialize selected device %s", caller, dev_name_or(device));
      return fail(TRANSCRIBE_ERR_BACKEND);
    }
    log_printf(LOG_INFO, "%s: using selected %s device: %s", caller, backend_name(kind), dev_name_or(device));
    if (kind == KIND_METAL && lacks_simdgroup_mm(b)) {
      log_printf(
          LOG_WARN,
          "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
          "incorrect and very slow",
          caller, dev_name_or(device));
    }
    choice.primary = b;
    choice.kind = kind;
    if (kind == KIND_CPU) {
      if (request == 4) collect_accel_devices(choice.backends, caller);
      choice.backends.push_back(b);  // the CPU is last and only once
      return TRANSCRIBE_OK;
    }
    choice.backends.push_back(b);
    collect_accel_devices(choice.backends, caller);
    return add_cpu_last(false);
  }

  switch (request) {
    case 0: {
      int32_t kind = KIND_UNKNOWN;
      ggml_backend_t gpu = init_gpu_backend(KIND_GPU, caller, kind);
      if (gpu != nullptr) {
        choice.primary = gpu;
        choice.kind = kind;
        choice.backends.push_back(gpu);
      }
      collect_accel_devices(choice.backends, caller);
      return add_cpu_last(gpu == nullptr);
    }
    case 1:
    case 4: {
      ggml_backend_t cpu = init_cpu(caller);
      if (cpu == nullptr) return fail(TRANSCRIBE_ERR_BACKEND);
      log_printf(LOG_INFO, "%s: using cpu backend (%s)", caller, request == 1 ? "strict" : "with accel");
      choice.primary = cpu;
      choice.kind = KIND_CPU;
      if (request == 4) collect_accel_devices(choice.backends, caller);
      choice.backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
    case 2:
    case 3:
    case 5:
    case 6: {
      const int32_t wanted = required_kind(request);
      int32_t kind = KIND_UNKNOWN;
      ggml_backend_t gpu = init_gpu_backend(wanted, caller, kind);
      if (gpu == nullptr) {
        log_printf(LOG_ERROR, "%s: %s backend requested but not available", caller, backend_name(wanted));
        return fail(TRANSCRIBE_ERR_BACKEND);
      }
      choice.primary = gpu;
      choice.kind = kind;
      choice.backends.push_back(gpu);
      collect_accel_devices(choice.backends, caller);
      return add_cpu_last(false);
    }
    default:
      log_printf(LOG_ERROR, "%s: invalid transcribe_backend_request value %d", caller, request);
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

void safe_backend_free(ggml_backend* backend) noexcept {
  if (backend == nullptr) return;
  guarded_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer* buffer) noexcept {
  if (buffer == nullptr) return;
  guarded_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched* sched) noexcept {
  if (sched == nullptr) return;
  guarded_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

void free_tensor_store(ggml_context*& ctx, ggml_backend_buffer*& buffer) noexcept {
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  safe_buffer_free(buffer);
  buffer = nullptr;
}

namespace {

struct File {
  FILE* f = nullptr;
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {}
  ~File() {
    if (f) std::fclose(f);
  }
};

}  // namespace

int load_gguf_tensor_data(const std::string& path, const gguf_context* gguf, ggml_context* weights,
                          const char* caller) {
  File file(path);
  if (file.f == nullptr) {
    log_printf(LOG_ERROR, "%s: failed to reopen %s for tensor data", caller, path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t data_offset = gguf_get_data_offset(gguf);
  std::vector<uint8_t> staging;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const char* name = ggml_get_name(t);
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) {
      log_printf(LOG_ERROR, "%s: tensor \"%s\" not in gguf data", caller, name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t nbytes = ggml_nbytes(t);
    // The file's own entry must hold exactly the bytes the tensor expects; a smaller entry would
    // make the read run into the next tensor's data.
    if (gguf_get_tensor_size(gguf, id) != nbytes) {
      log_printf(LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", caller, name, nbytes);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t offset = data_offset + gguf_get_tensor_offset(gguf, id);
    if (fseeko(file.f, static_cast<off_t>(offset), SEEK_SET) != 0) {
      log_printf(LOG_ERROR, "%s: seek failed for tensor \"%s\"", caller, name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // A weight in host memory is read straight into place: a staging copy as large as the largest
    // tensor (the token table, tens of megabytes) would add to the load's peak and, once freed,
    // often stay in the heap for the rest of the run.
    bool direct = t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) && t->data != nullptr;
    if (direct) {  // only where the tensor lies inside its buffer, as a set would check
      const auto* base = static_cast<const uint8_t*>(ggml_backend_buffer_get_base(t->buffer));
      const auto* at = static_cast<const uint8_t*>(t->data);
      const size_t size = ggml_backend_buffer_get_size(t->buffer);
      direct = base != nullptr && at >= base && static_cast<size_t>(at - base) <= size &&
               nbytes <= size - static_cast<size_t>(at - base);
    }
    if (!direct && staging.size() < nbytes) staging.resize(nbytes);
    uint8_t* into = direct ? static_cast<uint8_t*>(t->data) : staging.data();
    if (nbytes > 0 && std::fread(into, 1, nbytes, file.f) != nbytes) {
      log_printf(LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", caller, name, nbytes);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (nbytes > 0 && !direct) ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
  }
  return TRANSCRIBE_OK;
}

int read_f32_tensor_host(const gguf_context* gguf, const std::string& path, const char* name, size_t expected,
                         const char* caller, std::vector<float>& out) {
  out.clear();
  const int64_t id = gguf_find_tensor(gguf, name);
  if (id < 0) return 1;
  const enum ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    log_printf(LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", caller, name,
               static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
    return 2;
  }
  const size_t size = gguf_get_tensor_size(gguf, id);
  if (size == 0 || size % sizeof(float) != 0) {
    log_printf(LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", caller, name, size,
               sizeof(float));
    return 3;
  }
  if (expected != 0 && expected != size / sizeof(float)) {
    log_printf(LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", caller, name,
               size / sizeof(float), expected);
    return 3;
  }
  File file(path);
  if (file.f == nullptr) {
    log_printf(LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", caller, path.c_str(), name);
    return 4;
  }
  const size_t offset = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id);
  if (fseeko(file.f, static_cast<off_t>(offset), SEEK_SET) != 0) {
    log_printf(LOG_ERROR, "%s: seek failed for tensor \"%s\"", caller, name);
    return 4;
  }
  out.resize(size / sizeof(float));
  const size_t got = std::fread(out.data(), 1, size, file.f);
  if (got != size) {
    log_printf(LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", caller, name, got, size);
    out.clear();
    return 4;
  }
  return 0;
}

int read_mel_frontend_tables(const gguf_context* gguf, const std::string& path, const char* caller,
                             blocks::MelFrontendConfig& fc) {
  const size_t bank = static_cast<size_t>(fc.num_mels) * static_cast<size_t>(fc.n_fft / 2 + 1);
  if (read_f32_tensor_host(gguf, path, "frontend.mel_filterbank", bank, caller, fc.mel_filterbank) > 1 ||
      read_f32_tensor_host(gguf, path, "frontend.window", static_cast<size_t>(fc.win_length), caller,
                           fc.window_values) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

ggml_tensor* get_weight_checked(ggml_context* weights, const char* name, const int* types, size_t n_types,
                                const int64_t* ne, size_t n_ne, const char* caller) {
  ggml_tensor* t = weights ? ggml_get_tensor(weights, name) : nullptr;
  if (t == nullptr) {
    log_printf(LOG_ERROR, "%s: missing tensor \"%s\"", caller, name);
    return nullptr;
  }
  bool type_ok = false;
  for (size_t i = 0; i < n_types; ++i) type_ok = type_ok || static_cast<int>(t->type) == types[i];
  if (!type_ok) {
    std::string allowed;
    for (size_t i = 0; i < n_types; ++i) {
      const char* tn = ggml_type_name(static_cast<ggml_type>(types[i]));
      std::string next = (allowed.empty() ? "" : ",") + std::string(tn ? tn : "?");
      if (allowed.size() + next.size() > 191) break;
      allowed += next;
    }
    log_printf(LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", caller, name,
               allowed.c_str(), ggml_type_name(t->type));
    return nullptr;
  }
  if (n_ne < 1 || n_ne > 4) {
    log_printf(LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", caller, n_ne, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_ne; ++i) {
    if (t->ne[i] != ne[i]) {
      log_printf(LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", caller, name,
                 i, static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  for (size_t i = n_ne; i < 4; ++i) {
    if (t->ne[i] != 1) {
      log_printf(LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", caller,
                 name, i, static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

namespace {

const int kF32Types[] = {GGML_TYPE_F32};
const int kFloatTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const int kAnyTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                         GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                         GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

}  // namespace

ggml_tensor* get_weight_of_kind(ggml_context* weights, const std::string& name, WeightKind kind,
                                std::initializer_list<int64_t> ne, const char* caller) {
  const int* types = kind == WeightKind::f32          ? kF32Types
                     : kind == WeightKind::f32_or_f16 ? kFloatTypes
                                                      : kAnyTypes;
  const size_t n_types = kind == WeightKind::f32          ? std::size(kF32Types)
                         : kind == WeightKind::f32_or_f16 ? std::size(kFloatTypes)
                                                          : std::size(kAnyTypes);
  return get_weight_checked(weights, name.c_str(), types, n_types, ne.begin(), ne.size(), caller);
}

bool bind_weight(ggml_context* weights, ggml_tensor*& slot, const std::string& name, WeightKind kind,
                 std::initializer_list<int64_t> ne, const char* caller) {
  slot = get_weight_of_kind(weights, name, kind, ne, caller);
  return slot != nullptr;
}

ggml_tensor* WeightBinder::get(const std::string& name, WeightKind kind, std::initializer_list<int64_t> ne) {
  if (!ok) return nullptr;
  ggml_tensor* t = get_weight_of_kind(ctx, name, kind, ne, caller);
  ok = t != nullptr;
  return t;
}

ggml_tensor* WeightBinder::getf(WeightKind kind, std::initializer_list<int64_t> ne, const char* fmt, int i) {
  char name[128];
  std::snprintf(name, sizeof name, fmt, i);
  return get(name, kind, ne);
}

int bind_token_table(ggml_context* weights, ggml_tensor*& slot, const char* name, int64_t dim, int64_t vocab,
                     const char* caller) {
  slot = ggml_get_tensor(weights, name);
  if (slot == nullptr) return gguf_load_failure("%s: missing tensor \"%s\"", caller, name);
  if (slot->ne[0] != dim)
    return gguf_load_failure("%s: %s ne[0]=%lld, expected %lld", caller, name,
                             static_cast<long long>(slot->ne[0]), static_cast<long long>(dim));
  if (slot->ne[1] != vocab)
    return gguf_load_failure("%s: %s ne[1]=%lld, expected %lld", caller, name,
                             static_cast<long long>(slot->ne[1]), static_cast<long long>(vocab));
  if (slot->ne[2] != 1 || slot->ne[3] != 1)
    return gguf_load_failure("%s: %s has more than two dimensions", caller, name);
  return TRANSCRIBE_OK;
}

std::string layer_tensor_name(const char* prefix, int i, const char* suffix) {
  return std::string(prefix) + std::to_string(i) + "." + suffix;
}

int promote_conv_pw_f32(const BackendChoice& choice, const std::vector<ConvPwSlot>& slots, const char* caller,
                        ggml_context** out_ctx, ggml_backend_buffer** out_buffer) {
  if (choice.kind != KIND_CPU || slots.empty()) return TRANSCRIBE_OK;
  ggml_init_params params{};
  params.mem_size = slots.size() * ggml_tensor_overhead() + 256;
  params.no_alloc = true;
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<ggml_tensor*> copies;
  for (const ConvPwSlot& slot : slots) {
    ggml_tensor* src = slot.second;
    ggml_tensor* dst = src ? ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(src), src->ne) : nullptr;
    if (dst == nullptr) {
      ggml_free(ctx);
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_set_name(dst, ggml_get_name(src));
    copies.push_back(dst);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, choice.primary);
  if (buffer == nullptr) {
    log_printf(LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", caller);
    ggml_free(ctx);
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", caller);
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return TRANSCRIBE_OK;
  }
  std::vector<uint8_t> half;
  std::vector<float> full;
  for (size_t i = 0; i < slots.size(); ++i) {
    ggml_tensor* src = slots[i].second;
    const int64_t n = ggml_nelements(src);
    half.resize(ggml_nbytes(src));
    full.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(src, half.data(), 0, half.size());
    traits->to_float(half.data(), full.data(), n);
    ggml_backend_tensor_set(copies[i], full.data(), 0, full.size() * sizeof(float));
    *slots[i].first = copies[i];
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  log_printf(LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", caller,
             slots.size());
  return TRANSCRIBE_OK;
}

int place_family_weights(const transcribe_model_load_params& params, const char* caller,
                         transcribe_model& model, ggml_context* weights, ggml_backend_buffer*& buffer,
                         BackendChoice& backends, const std::function<int()>& place_first) {
  int rc = init_model_backend(static_cast<int32_t>(params.backend),
                              reinterpret_cast<const ggml_backend_device*>(params.device), caller, backends);
  if (rc != TRANSCRIBE_OK) return rc;
  model.backend_name = ggml_backend_name(backends.primary);
  model.primary_backend = backends.primary;
  if (place_first && (rc = place_first()) != TRANSCRIBE_OK) return rc;
  buffer = ggml_backend_alloc_ctx_tensors(weights, backends.primary);
  if (buffer == nullptr) {
    log_printf(LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", caller);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return TRANSCRIBE_OK;
}

int load_family_weights(const std::string& path, const transcribe_model_load_params& params,
                        const char* caller, transcribe_model& model, ggml_context*& weights,
                        ggml_backend_buffer*& buffer, BackendChoice& backends,
                        const std::function<int(ggml_context*)>& bind,
                        const std::function<int()>& place_first) {
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &weights;
  gguf_context* table = gguf_init_from_file(path.c_str(), gp);
  if (table == nullptr) {
    log_printf(LOG_ERROR, "%s: could not open the tensors of %s", caller, path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  struct TableGuard {
    gguf_context* g;
    ~TableGuard() { gguf_free(g); }
  } guard{table};
  int rc = bind(weights);
  if (rc != TRANSCRIBE_OK) return rc;
  if ((rc = place_family_weights(params, caller, model, weights, buffer, backends, place_first)) !=
      TRANSCRIBE_OK)
    return rc;
  return load_gguf_tensor_data(path, table, weights, caller);
}

}  // namespace transcribe
