// Chooses the row kernels of vec.h for this CPU: AVX-512 where the CPU and OS offer it, else AVX2
// with FMA and F16C, else the baseline build.
#include "vec.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>

#include "ggml.h"

namespace tensor_internal {

const VecKernels& vec_kernels_baseline();
const VecKernels& vec_kernels_avx2();
const VecKernels& vec_kernels_avx512();

namespace {

bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

const VecKernels* best() {
  __builtin_cpu_init();
  if (env_set("TENSOR_FORCE_BASELINE")) return &vec_kernels_baseline();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c();
  // Lets one machine time the AVX2 kernels beside its AVX-512 ones.
  if (avx2 && env_set("TENSOR_FORCE_AVX2")) return &vec_kernels_avx2();
  if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
    return &vec_kernels_avx512();
  if (avx2) return &vec_kernels_avx2();
  return &vec_kernels_baseline();
}

std::atomic<const VecKernels*> g_current{nullptr};

}  // namespace

const VecKernels& vec() {
  const VecKernels* k = g_current.load(std::memory_order_acquire);
  if (k == nullptr) {
    k = best();
    g_current.store(k, std::memory_order_release);
  }
  return *k;
}

int64_t quant_act_block(int type) {
  switch (type) {
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
      return 32;
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
      return 256;
    default:
      return 0;
  }
}

int64_t quant_panel_block(int type) {
  switch (type) {
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q5_0:
      return kQuantPanelBlock;
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
      return kQuantPanelBlockMin;
    default:
      return 0;
  }
}

namespace {
std::atomic<bool> g_plain_integer{false};
}  // namespace

void vec_force_plain_integer(bool on) {
  g_plain_integer.store(on, std::memory_order_relaxed);
}

// TENSOR_FORCE_NO_VNNI lets a machine with AVX-VNNI time the plain form, as most AVX2 CPUs run it.
bool vec_plain_integer_forced() {
  static const bool env = env_set("TENSOR_FORCE_NO_VNNI");
  return env || g_plain_integer.load(std::memory_order_relaxed);
}

void vec_force_baseline(bool on) {
  g_current.store(on ? &vec_kernels_baseline() : best(), std::memory_order_release);
}

}  // namespace tensor_internal
