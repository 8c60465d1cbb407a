// Devices and backends of a model: the choice from the caller's backend request or device handle,
// guarded release of tensor-engine objects, the core's environment switches, and the helpers that
// fill a family's weight tensors from its GGUF file and check their types and shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_backend_device;
struct ggml_backend_sched;
struct ggml_context;
struct ggml_tensor;
struct gguf_context;
struct transcribe_model;

namespace transcribe {

namespace blocks {
struct MelFrontendConfig;
}

enum BackendKind : int32_t {
  KIND_UNKNOWN = 0,
  KIND_CPU = 1,
  KIND_METAL = 2,
  KIND_VULKAN = 3,
  KIND_CUDA = 4,
  KIND_ROCM = 5,
  KIND_SYCL = 6,
  KIND_ACCEL = 7,
  KIND_GPU = 8,  // any other GPU; as a wanted kind, any GPU
};

struct BackendChoice {
  int32_t request = 0;
  ggml_backend* primary = nullptr;
  int32_t kind = KIND_UNKNOWN;
  // Handed to the family's scheduler: GPU first, then accelerators, the CPU always last.
  std::vector<ggml_backend*> backends;
};

// Runs the once-only process initialisation (the tensor engine's timer); thread-safe.
void init_backends_once();

bool env_flag(const char* name);
void apply_flash_attn_env(bool& a, bool& b);
bool multitalker_ref_bg_compat();

const char* backend_name(int32_t kind);
int32_t backend_kind_of_registry(int device_type, const char* registry_name);
int32_t device_backend_kind(ggml_backend_device* device);
bool device_is_registered(const ggml_backend_device* device);

ggml_backend* init_device_contained(ggml_backend_device* device, const char* caller);
ggml_backend* init_gpu_backend(int32_t kind, const char* caller, int32_t& out_kind);
void collect_accel_devices(std::vector<ggml_backend*>& out, const char* caller);
int init_model_backend(int32_t request, const ggml_backend_device* device, const char* caller,
                       BackendChoice& choice);
// Frees every backend of the choice (each once) and clears it.
void free_backend_choice(BackendChoice& choice);

void safe_backend_free(ggml_backend* backend) noexcept;
void safe_buffer_free(ggml_backend_buffer* buffer) noexcept;
void safe_sched_free(ggml_backend_sched* sched) noexcept;
// Frees a tensor context, then the buffer that holds its tensors, and clears both.
void free_tensor_store(ggml_context*& ctx, ggml_backend_buffer*& buffer) noexcept;

// Reads every tensor of `weights` (named as in the GGUF file, already allocated) from the file.
int load_gguf_tensor_data(const std::string& path, const gguf_context* gguf, ggml_context* weights,
                          const char* caller);
// 0 read, 1 absent, 2 wrong type, 3 wrong size, 4 input/output failure.
int read_f32_tensor_host(const gguf_context* gguf, const std::string& path, const char* name, size_t expected,
                         const char* caller, std::vector<float>& out);
// The file's own mel filter bank ("frontend.mel_filterbank", num_mels x (n_fft/2 + 1)) and window
// ("frontend.window", win_length) into fc, sized by fc's own extents; an absent table leaves fc to
// compute it. TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD (logged) for a table of the wrong type or
// size or one that cannot be read.
int read_mel_frontend_tables(const gguf_context* gguf, const std::string& path, const char* caller,
                             blocks::MelFrontendConfig& fc);
// The tensor when it exists with one of the types and exactly the given extents (ne[0] first), else null.
ggml_tensor* get_weight_checked(ggml_context* weights, const char* name, const int* types, size_t n_types,
                                const int64_t* ne, size_t n_ne, const char* caller);

// What a weight may be stored as: F32 only (norms, biases), F32 or F16 (convolutions and other
// small float tensors), or any float or quantised type the matrix kernels take.
enum class WeightKind { f32, f32_or_f16, any };
// get_weight_checked with the storage types of `kind`.
ggml_tensor* get_weight_of_kind(ggml_context* weights, const std::string& name, WeightKind kind,
                                std::initializer_list<int64_t> ne, const char* caller);
// Sets `slot` to the weight (null when refused, which is logged) and says whether it was found.
bool bind_weight(ggml_context* weights, ggml_tensor*& slot, const std::string& name, WeightKind kind,
                 std::initializer_list<int64_t> ne, const char* caller);
// Binds weights in order; after the first refusal (logged) the rest are skipped and `ok` stays false.
struct WeightBinder {
  ggml_context* ctx;
  const char* caller;
  bool ok = true;
  ggml_tensor* get(const std::string& name, WeightKind kind, std::initializer_list<int64_t> ne);
  // The weight named by `fmt` with the layer number put in.
  ggml_tensor* getf(WeightKind kind, std::initializer_list<int64_t> ne, const char* fmt, int i);
  void operator()(ggml_tensor*& slot, const std::string& name, WeightKind kind,
                  std::initializer_list<int64_t> ne) {
    slot = get(name, kind, ne);
  }
};
// Sets `slot` to the two-dimensional table `name` of `vocab` rows of `dim` values (any storage type);
// TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD with the missing tensor or the wrong extent logged.
int bind_token_table(ggml_context* weights, ggml_tensor*& slot, const char* name, int64_t dim, int64_t vocab,
                     const char* caller);
// "<prefix><i>.<suffix>": the name of layer i's tensor.
std::string layer_tensor_name(const char* prefix, int i, const char* suffix);

// Chooses the backends from the load parameters (named on `model`) and allocates the tensors of
// `weights` on the primary one. `place_first`, when given, runs once the backends are chosen and
// may give some tensors their memory of its own (those are then left out of `buffer`); a status
// other than TRANSCRIBE_OK from it is returned as it is.
int place_family_weights(const transcribe_model_load_params& params, const char* caller,
                         transcribe_model& model, ggml_context* weights, ggml_backend_buffer*& buffer,
                         BackendChoice& backends, const std::function<int()>& place_first = {});
// A family's weights from its model file: the file's tensor table opened into `weights` without
// data, `bind` finding the family's tensors there (its status is returned as it is), then placed as
// above and read from the file.
int load_family_weights(const std::string& path, const transcribe_model_load_params& params,
                        const char* caller, transcribe_model& model, ggml_context*& weights,
                        ggml_backend_buffer*& buffer, BackendChoice& backends,
                        const std::function<int(ggml_context*)>& bind,
                        const std::function<int()>& place_first = {});

// One pointwise-convolution weight: the model's slot and the F16 tensor it holds.
using ConvPwSlot = std::pair<ggml_tensor**, ggml_tensor*>;
int promote_conv_pw_f32(const BackendChoice& choice, const std::vector<ConvPwSlot>& slots, const char* caller,
                        ggml_context** out_ctx, ggml_backend_buffer** out_buffer);

}  // namespace transcribe
