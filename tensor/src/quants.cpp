// Element types of the tensor engine: half and brain-float conversion, the type table, and the
// dequantizers (and simple quantizers) of the GGUF block formats. Block layouts are those of the GGUF
// file format; rows of block types are always stored densely, block after block.
#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "internal.h"

namespace {

// ---- half precision ----

inline float half_to_float_soft(uint16_t h) {
  const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        exp--;
      }
      mant &= 0x3ff;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000 | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline uint16_t float_to_half_soft(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const uint32_t abs = x & 0x7fffffff;
  if (abs >= 0x7f800000) {  // inf or nan
    return (uint16_t)(sign | 0x7c00 | (abs > 0x7f800000 ? 0x200 : 0));
  }
  if (abs >= 0x477ff000) {  // rounds to infinity
    return (uint16_t)(sign | 0x7c00);
  }
  if (abs < 0x38800000) {  // subnormal half or zero
    if (abs < 0x33000000) return (uint16_t)sign;
    const uint32_t e = abs >> 23;
    const uint32_t m = (abs & 0x7fffff) | 0x800000;
    const uint32_t shift = 126 - e;  // 14 - (e - 112)
    uint32_t r = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (r & 1))) r++;
    return (uint16_t)(sign | r);
  }
  uint32_t r = abs - 0x38000000;  // rebias exponent
  const uint32_t rem = r & 0x1fff;
  r >>= 13;
  if (rem > 0x1000 || (rem == 0x1000 && (r & 1))) r++;
  return (uint16_t)(sign | r);
}

bool detect_f16c() {
  __builtin_cpu_init();  // needed before the query during static initialisation
  // F16C from CPUID leaf 1 (ECX bit 29): clang 14 does not know "f16c" as a feature name.
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) && __builtin_cpu_supports("avx");
}
const bool g_has_f16c = detect_f16c();

__attribute__((target("avx,f16c"))) void half_row_to_float_f16c(const uint16_t* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128((const __m128i*)(x + i));
    _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) y[i] = half_to_float_soft(x[i]);
}

__attribute__((target("avx,f16c"))) void float_row_to_half_f16c(const float* x, uint16_t* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 f = _mm256_loadu_ps(x + i);
    _mm_storeu_si128((__m128i*)(y + i), _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) y[i] = float_to_half_soft(x[i]);
}

// Table lookup for single values: 64K entries built once.
struct HalfTable {
  float values[65536];
  HalfTable() {
    for (uint32_t i = 0; i < 65536; ++i) values[i] = half_to_float_soft((uint16_t)i);
  }
};
const HalfTable& half_table() {
  static const HalfTable table;
  return table;
}

inline float h2f(uint16_t h) {
  return half_table().values[h];
}

// ---- block layouts ----

constexpr int QK4_0 = 32, QK4_1 = 32, QK5_0 = 32, QK5_1 = 32, QK8_0 = 32, QK8_1 = 32, QK_K = 256;

struct block_q4_0 {
  uint16_t d;
  uint8_t qs[QK4_0 / 2];
};
struct block_q4_1 {
  uint16_t d, m;
  uint8_t qs[QK4_1 / 2];
};
struct block_q5_0 {
  uint16_t d;
  uint8_t qh[4];
  uint8_t qs[QK5_0 / 2];
};
struct block_q5_1 {
  uint16_t d, m;
  uint8_t qh[4];
  uint8_t qs[QK5_1 / 2];
};
struct block_q8_0 {
  uint16_t d;
  int8_t qs[QK8_0];
};
struct block_q8_1 {
  uint16_t d, s;
  int8_t qs[QK8_1];
};
struct block_q2_K {
  uint8_t scales[QK_K / 16];
  uint8_t qs[QK_K / 4];
  uint16_t d, dmin;
};
struct block_q3_K {
  uint8_t hmask[QK_K / 8];
  uint8_t qs[QK_K / 4];
  uint8_t scales[12];
  uint16_t d;
};
struct block_q4_K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qs[QK_K / 2];
};
struct block_q5_K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qh[QK_K / 8];
  uint8_t qs[QK_K / 2];
};
struct block_q6_K {
  uint8_t ql[QK_K / 2];
  uint8_t qh[QK_K / 4];
  int8_t scales[QK_K / 16];
  uint16_t d;
};
struct block_q8_K {
  float d;
  int8_t qs[QK_K];
  int16_t bsums[QK_K / 16];
};

static_assert(sizeof(block_q4_0) == 18);
static_assert(sizeof(block_q4_1) == 20);
static_assert(sizeof(block_q5_0) == 22);
static_assert(sizeof(block_q5_1) == 24);
static_assert(sizeof(block_q8_0) == 34);
static_assert(sizeof(block_q8_1) == 36);
static_assert(sizeof(block_q2_K) == 84);
static_assert(sizeof(block_q3_K) == 110);
static_assert(sizeof(block_q4_K) == 144);
static_assert(sizeof(block_q5_K) == 176);
static_assert(sizeof(block_q6_K) == 210);
static_assert(sizeof(block_q8_K) == 292);

// ---- dequantizers ----
// The quantized values are small integers, so turning them into floats is exact.

void deq_f32(const void* x, float* y, int64_t k) {
  std::memcpy(y, x, (size_t)k * 4);
}
void deq_f16(const void* x, float* y, int64_t k) {
  ggml_fp16_to_fp32_row((const ggml_fp16_t*)x, y, k);
}
void deq_bf16(const void* x, float* y, int64_t k) {
  ggml_bf16_to_fp32_row((const ggml_bf16_t*)x, y, k);
}
void deq_f64(const void* x, float* y, int64_t k) {
  const double* d = (const double*)x;
  for (int64_t i = 0; i < k; ++i) y[i] = (float)d[i];
}

void deq_q4_0(const void* vx, float* y, int64_t k) {
  const block_q4_0* x = (const block_q4_0*)vx;
  for (int64_t i = 0; i < k / QK4_0; ++i) {
    const float d = h2f(x[i].d);
    for (int j = 0; j < QK4_0 / 2; ++j) {
      y[i * QK4_0 + j] = static_cast<float>((x[i].qs[j] & 0x0f) - 8) * d;
      y[i * QK4_0 + j + QK4_0 / 2] = ((x[i].qs[j] >> 4) - 8) * d;
    }
  }
}

void deq_q4_1(const void* vx, float* y, int64_t k) {
  const block_q4_1* x = (const block_q4_1*)vx;
  for (int64_t i = 0; i < k / QK4_1; ++i) {
    const float d = h2f(x[i].d), m = h2f(x[i].m);
    for (int j = 0; j < QK4_1 / 2; ++j) {
      y[i * QK4_1 + j] = (x[i].qs[j] & 0x0f) * d + m;
      y[i * QK4_1 + j + QK4_1 / 2] = (x[i].qs[j] >> 4) * d + m;
    }
  }
}

void deq_q5_0(const void* vx, float* y, int64_t k) {
  const block_q5_0* x = (const block_q5_0*)vx;
  for (int64_t i = 0; i < k / QK5_0; ++i) {
    const float d = h2f(x[i].d);
    uint32_t qh;
    std::memcpy(&qh, x[i].qh, 4);
    for (int j = 0; j < QK5_0 / 2; ++j) {
      const uint8_t xh0 = ((qh >> j) << 4) & 0x10;
      const uint8_t xh1 = (qh >> (j + 12)) & 0x10;
      const int32_t x0 = ((x[i].qs[j] & 0x0f) | xh0) - 16;
      const int32_t x1 = ((x[i].qs[j] >> 4) | xh1) - 16;
      y[i * QK5_0 + j] = static_cast<float>(x0) * d;
      y[i * QK5_0 + j + QK5_0 / 2] = static_cast<float>(x1) * d;
    }
  }
}

void deq_q5_1(const void* vx, float* y, int64_t k) {
  const block_q5_1* x = (const block_q5_1*)vx;
  for (int64_t i = 0; i < k / QK5_1; ++i) {
    const float d = h2f(x[i].d), m = h2f(x[i].m);
    uint32_t qh;
    std::memcpy(&qh, x[i].qh, 4);
    for (int j = 0; j < QK5_1 / 2; ++j) {
      const uint8_t xh0 = ((qh >> j) << 4) & 0x10;
      const uint8_t xh1 = (qh >> (j + 12)) & 0x10;
      const int x0 = (x[i].qs[j] & 0x0f) | xh0;
      const int x1 = (x[i].qs[j] >> 4) | xh1;
      y[i * QK5_1 + j] = static_cast<float>(x0) * d + m;
      y[i * QK5_1 + j + QK5_1 / 2] = static_cast<float>(x1) * d + m;
    }
  }
}

void deq_q8_0(const void* vx, float* y, int64_t k) {
  const block_q8_0* x = (const block_q8_0*)vx;
  for (int64_t i = 0; i < k / QK8_0; ++i) {
    const float d = h2f(x[i].d);
    for (int j = 0; j < QK8_0; ++j) y[i * QK8_0 + j] = x[i].qs[j] * d;
  }
}

void deq_q8_1(const void* vx, float* y, int64_t k) {
  const block_q8_1* x = (const block_q8_1*)vx;
  for (int64_t i = 0; i < k / QK8_1; ++i) {
    const float d = h2f(x[i].d);
    for (int j = 0; j < QK8_1; ++j) y[i * QK8_1 + j] = x[i].qs[j] * d;
  }
}

void deq_q2_K(const void* vx, float* y, int64_t k) {
  const block_q2_K* x = (const block_q2_K*)vx;
  for (int64_t i = 0; i < k / QK_K; ++i) {
    const float d = h2f(x[i].d), dmin = h2f(x[i].dmin);
    const uint8_t* q = x[i].qs;
    int is = 0;
    for (int n = 0; n < QK_K; n += 128) {
      int shift = 0;
      for (int j = 0; j < 4; ++j) {
        uint8_t sc = x[i].scales[is++];
        float dl = d * (sc & 0xf), ml = dmin * (sc >> 4);
        for (int l = 0; l < 16; ++l) *y++ = dl * ((int8_t)((q[l] >> shift) & 3)) - ml;
        sc = x[i].scales[is++];
        dl = d * (sc & 0xf);
        ml = dmin * (sc >> 4);
        for (int l = 0; l < 16; ++l) *y++ = dl * ((int8_t)((q[l + 16] >> shift) & 3)) - ml;
        shift += 2;
      }
      q += 32;
    }
  }
}

void deq_q3_K(const void* vx, float* y, int64_t k) {
  const block_q3_K* x = (const block_q3_K*)vx;
  const uint32_t kmask1 = 0x03030303, kmask2 = 0x0f0f0f0f;
  for (int64_t i = 0; i < k / QK_K; ++i) {
    const float d_all = h2f(x[i].d);
    const uint8_t* q = x[i].qs;
    const uint8_t* hm = x[i].hmask;
    uint32_t aux[4];
    std::memcpy(aux, x[i].scales, 12);
    const uint32_t tmp = aux[2];
    aux[2] = ((aux[0] >> 4) & kmask2) | (((tmp >> 4) & kmask1) << 4);
    aux[3] = ((aux[1] >> 4) & kmask2) | (((tmp >> 6) & kmask1) << 4);
    aux[0] = (aux[0] & kmask2) | (((tmp >> 0) & kmask1) << 4);
    aux[1] = (aux[1] & kmask2) | (((tmp >> 2) & kmask1) << 4);
    int8_t scales[16];
    std::memcpy(scales, aux, 16);
    int is = 0;
    uint8_t m = 1;
    for (int n = 0; n < QK_K; n += 128) {
      int shift = 0;
      for (int j = 0; j < 4; ++j) {
        float dl = d_all * (scales[is++] - 32);
        for (int l = 0; l < 16; ++l)
          *y++ = dl * static_cast<float>((int8_t)((q[l] >> shift) & 3) - ((hm[l] & m) ? 0 : 4));
        dl = d_all * (scales[is++] - 32);
        for (int l = 0; l < 16; ++l)
          *y++ = dl * static_cast<float>((int8_t)((q[l + 16] >> shift) & 3) - ((hm[l + 16] & m) ? 0 : 4));
        shift += 2;
        // The mask walks the eight bits of hm; it wraps to 0 only after its last use.
        m = static_cast<uint8_t>(m << 1);
      }
      q += 32;
    }
  }
}

inline void scale_min_k4(int j, const uint8_t* q, uint8_t* d, uint8_t* m) {
  if (j < 4) {
    *d = q[j] & 63;
    *m = q[j + 4] & 63;
  } else {
    // Six-bit values, so they fit the byte.
    *d = static_cast<uint8_t>((q[j + 4] & 0xf) | ((q[j - 4] >> 6) << 4));
    *m = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4));
  }
}

void deq_q4_K(const void* vx, float* y, int64_t k) {
  const block_q4_K* x = (const block_q4_K*)vx;
  for (int64_t i = 0; i < k / QK_K; ++i) {
    const uint8_t* q = x[i].qs;
    const float d = h2f(x[i].d), dmin = h2f(x[i].dmin);
    int is = 0;
    uint8_t sc, m;
    for (int j = 0; j < QK_K; j += 64) {
      scale_min_k4(is + 0, x[i].scales, &sc, &m);
      const float d1 = d * sc, m1 = dmin * m;
      scale_min_k4(is + 1, x[i].scales, &sc, &m);
      const float d2 = d * sc, m2 = dmin * m;
      for (int l = 0; l < 32; ++l) *y++ = d1 * (q[l] & 0xf) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * (q[l] >> 4) - m2;
      q += 32;
      is += 2;
    }
  }
}

void deq_q5_K(const void* vx, float* y, int64_t k) {
  const block_q5_K* x = (const block_q5_K*)vx;
  for (int64_t i = 0; i < k / QK_K; ++i) {
    const uint8_t* ql = x[i].qs;
    const uint8_t* qh = x[i].qh;
    const float d = h2f(x[i].d), dmin = h2f(x[i].dmin);
    int is = 0;
    uint8_t sc, m;
    uint8_t u1 = 1, u2 = 2;
    for (int j = 0; j < QK_K; j += 64) {
      scale_min_k4(is + 0, x[i].scales, &sc, &m);
      const float d1 = d * sc, m1 = dmin * m;
      scale_min_k4(is + 1, x[i].scales, &sc, &m);
      const float d2 = d * sc, m2 = dmin * m;
      for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>((ql[l] & 0xf) + (qh[l] & u1 ? 16 : 0)) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>((ql[l] >> 4) + (qh[l] & u2 ? 16 : 0)) - m2;
      ql += 32;
      is += 2;
      // The two masks walk the bits of qh; they wrap to 0 only after their last use.
      u1 = static_cast<uint8_t>(u1 << 2);
      u2 = static_cast<uint8_t>(u2 << 2);
    }
  }
}

void deq_q6_K(const void* vx, float* y, int64_t k) {
  const block_q6_K* x = (const block_q6_K*)vx;
  for (int64_t i = 0; i < k / QK_K; ++i) {
    const float d = h2f(x[i].d);
    const uint8_t* ql = x[i].ql;
    const uint8_t* qh = x[i].qh;
    const int8_t* sc = x[i].scales;
    for (int n = 0; n < QK_K; n += 128) {
      for (int l = 0; l < 32; ++l) {
        const int is = l / 16;
        const int8_t q1 = (int8_t)((ql[l + 0] & 0xf) | (((qh[l] >> 0) & 3) << 4)) - 32;
        const int8_t q2 = (int8_t)((ql[l + 32] & 0xf) | (((qh[l] >> 2) & 3) << 4)) - 32;
        const int8_t q3 = (int8_t)((ql[l + 0] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
        const int8_t q4 = (int8_t)((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
        y[l + 0] = d * sc[is + 0] * q1;
        y[l + 32] = d * sc[is + 2] * q2;
        y[l + 64] = d * sc[is + 4] * q3;
        y[l + 96] = d * sc[is + 6] * q4;
      }
      y += 128;
      ql += 64;
      qh += 32;
      sc += 8;
    }
  }
}

void deq_q8_K(const void* vx, float* y, int64_t k) {
  const block_q8_K* x = (const block_q8_K*)vx;
  for (int64_t i = 0; i < k / QK_K; ++i) {
    for (int j = 0; j < QK_K; ++j) *y++ = x[i].d * x[i].qs[j];
  }
}

// ---- reference quantizers (round to nearest, as the format defines the scales) ----

void quant_f32(const float* x, void* y, int64_t k) {
  std::memcpy(y, x, (size_t)k * 4);
}
void quant_f16(const float* x, void* y, int64_t k) {
  ggml_fp32_to_fp16_row(x, (ggml_fp16_t*)y, k);
}
void quant_bf16(const float* x, void* y, int64_t k) {
  ggml_fp32_to_bf16_row(x, (ggml_bf16_t*)y, k);
}

void quant_q8_0(const float* x, void* vy, int64_t k) {
  block_q8_0* y = (block_q8_0*)vy;
  for (int64_t i = 0; i < k / QK8_0; ++i) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; ++j) amax = std::fmax(amax, std::fabs(x[i * QK8_0 + j]));
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = ggml_fp32_to_fp16(d);
    for (int j = 0; j < QK8_0; ++j) y[i].qs[j] = (int8_t)std::lround(x[i * QK8_0 + j] * id);
  }
}

void quant_q4_0(const float* x, void* vy, int64_t k) {
  block_q4_0* y = (block_q4_0*)vy;
  for (int64_t i = 0; i < k / QK4_0; ++i) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < QK4_0; ++j) {
      const float v = x[i * QK4_0 + j];
      if (amax < std::fabs(v)) {
        amax = std::fabs(v);
        max = v;
      }
    }
    const float d = max / -8.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = ggml_fp32_to_fp16(d);
    for (int j = 0; j < QK4_0 / 2; ++j) {
      const int x0 = std::min(15, (int)(x[i * QK4_0 + j] * id + 8.5f));
      const int x1 = std::min(15, (int)(x[i * QK4_0 + QK4_0 / 2 + j] * id + 8.5f));
      y[i].qs[j] = (uint8_t)(x0 | (x1 << 4));
    }
  }
}

void quant_q4_1(const float* x, void* vy, int64_t k) {
  block_q4_1* y = (block_q4_1*)vy;
  for (int64_t i = 0; i < k / QK4_1; ++i) {
    float min = INFINITY, max = -INFINITY;
    for (int j = 0; j < QK4_1; ++j) {
      min = std::fmin(min, x[i * QK4_1 + j]);
      max = std::fmax(max, x[i * QK4_1 + j]);
    }
    const float d = (max - min) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = ggml_fp32_to_fp16(d);
    y[i].m = ggml_fp32_to_fp16(min);
    for (int j = 0; j < QK4_1 / 2; ++j) {
      const int x0 = std::min(15, (int)((x[i * QK4_1 + j] - min) * id + 0.5f));
      const int x1 = std::min(15, (int)((x[i * QK4_1 + QK4_1 / 2 + j] - min) * id + 0.5f));
      y[i].qs[j] = (uint8_t)(x0 | (x1 << 4));
    }
  }
}

void quant_q5_0(const float* x, void* vy, int64_t k) {
  block_q5_0* y = (block_q5_0*)vy;
  for (int64_t i = 0; i < k / QK5_0; ++i) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < QK5_0; ++j) {
      const float v = x[i * QK5_0 + j];
      if (amax < std::fabs(v)) {
        amax = std::fabs(v);
        max = v;
      }
    }
    const float d = max / -16.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = ggml_fp32_to_fp16(d);
    uint32_t qh = 0;
    for (int j = 0; j < QK5_0 / 2; ++j) {
      const int x0 = std::min(31, (int)(x[i * QK5_0 + j] * id + 16.5f));
      const int x1 = std::min(31, (int)(x[i * QK5_0 + QK5_0 / 2 + j] * id + 16.5f));
      y[i].qs[j] = (uint8_t)((x0 & 0x0f) | ((x1 & 0x0f) << 4));
      qh |= ((uint32_t)(x0 & 0x10) >> 4) << j;
      qh |= ((uint32_t)(x1 & 0x10) >> 4) << (j + QK5_0 / 2);
    }
    std::memcpy(y[i].qh, &qh, 4);
  }
}

void quant_q5_1(const float* x, void* vy, int64_t k) {
  block_q5_1* y = (block_q5_1*)vy;
  for (int64_t i = 0; i < k / QK5_1; ++i) {
    float min = INFINITY, max = -INFINITY;
    for (int j = 0; j < QK5_1; ++j) {
      min = std::fmin(min, x[i * QK5_1 + j]);
      max = std::fmax(max, x[i * QK5_1 + j]);
    }
    const float d = (max - min) / 31.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = ggml_fp32_to_fp16(d);
    y[i].m = ggml_fp32_to_fp16(min);
    uint32_t qh = 0;
    for (int j = 0; j < QK5_1 / 2; ++j) {
      const int x0 = std::min(31, (int)((x[i * QK5_1 + j] - min) * id + 0.5f));
      const int x1 = std::min(31, (int)((x[i * QK5_1 + QK5_1 / 2 + j] - min) * id + 0.5f));
      y[i].qs[j] = (uint8_t)((x0 & 0x0f) | ((x1 & 0x0f) << 4));
      qh |= ((uint32_t)(x0 & 0x10) >> 4) << j;
      qh |= ((uint32_t)(x1 & 0x10) >> 4) << (j + QK5_1 / 2);
    }
    std::memcpy(y[i].qh, &qh, 4);
  }
}

void quant_q8_K(const float* x, void* vy, int64_t k) {
  block_q8_K* y = (block_q8_K*)vy;
  for (int64_t i = 0; i < k / QK_K; ++i) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < QK_K; ++j) {
      const float v = x[i * QK_K + j];
      if (amax < std::fabs(v)) {
        amax = std::fabs(v);
        max = v;
      }
    }
    if (amax == 0.0f) {
      std::memset(&y[i], 0, sizeof(y[i]));
      continue;
    }
    const float iscale = -127.0f / max;
    for (int j = 0; j < QK_K; ++j) {
      const int v = (int)std::lround(iscale * x[i * QK_K + j]);
      y[i].qs[j] = (int8_t)std::min(127, v);
    }
    for (int j = 0; j < QK_K / 16; ++j) {
      int sum = 0;
      for (int l = 0; l < 16; ++l) sum += y[i].qs[j * 16 + l];
      y[i].bsums[j] = (int16_t)sum;
    }
    y[i].d = 1.0f / iscale;
  }
}

struct TypeInfo {
  const char* name;
  int64_t blck;
  size_t size;
  bool quantized;
  ggml_to_float_t to_float;
  ggml_from_float_t from_float;
};

TypeInfo g_types[GGML_TYPE_COUNT];

struct TypeTableInit {
  TypeTableInit() {
    for (auto& t : g_types) t = TypeInfo{nullptr, 0, 0, false, nullptr, nullptr};
    g_types[GGML_TYPE_F32] = {"f32", 1, 4, false, deq_f32, quant_f32};
    g_types[GGML_TYPE_F16] = {"f16", 1, 2, false, deq_f16, quant_f16};
    g_types[GGML_TYPE_BF16] = {"bf16", 1, 2, false, deq_bf16, quant_bf16};
    g_types[GGML_TYPE_F64] = {"f64", 1, 8, false, deq_f64, nullptr};
    g_types[GGML_TYPE_I8] = {"i8", 1, 1, false, nullptr, nullptr};
    g_types[GGML_TYPE_I16] = {"i16", 1, 2, false, nullptr, nullptr};
    g_types[GGML_TYPE_I32] = {"i32", 1, 4, false, nullptr, nullptr};
    g_types[GGML_TYPE_I64] = {"i64", 1, 8, false, nullptr, nullptr};
    g_types[GGML_TYPE_Q4_0] = {"q4_0", QK4_0, sizeof(block_q4_0), true, deq_q4_0, quant_q4_0};
    g_types[GGML_TYPE_Q4_1] = {"q4_1", QK4_1, sizeof(block_q4_1), true, deq_q4_1, quant_q4_1};
    g_types[GGML_TYPE_Q5_0] = {"q5_0", QK5_0, sizeof(block_q5_0), true, deq_q5_0, quant_q5_0};
    g_types[GGML_TYPE_Q5_1] = {"q5_1", QK5_1, sizeof(block_q5_1), true, deq_q5_1, quant_q5_1};
    g_types[GGML_TYPE_Q8_0] = {"q8_0", QK8_0, sizeof(block_q8_0), true, deq_q8_0, quant_q8_0};
    g_types[GGML_TYPE_Q8_1] = {"q8_1", QK8_1, sizeof(block_q8_1), true, deq_q8_1, nullptr};
    g_types[GGML_TYPE_Q2_K] = {"q2_K", QK_K, sizeof(block_q2_K), true, deq_q2_K, nullptr};
    g_types[GGML_TYPE_Q3_K] = {"q3_K", QK_K, sizeof(block_q3_K), true, deq_q3_K, nullptr};
    g_types[GGML_TYPE_Q4_K] = {"q4_K", QK_K, sizeof(block_q4_K), true, deq_q4_K, nullptr};
    g_types[GGML_TYPE_Q5_K] = {"q5_K", QK_K, sizeof(block_q5_K), true, deq_q5_K, nullptr};
    g_types[GGML_TYPE_Q6_K] = {"q6_K", QK_K, sizeof(block_q6_K), true, deq_q6_K, nullptr};
    g_types[GGML_TYPE_Q8_K] = {"q8_K", QK_K, sizeof(block_q8_K), true, deq_q8_K, quant_q8_K};
    // Types this engine does not compute with: named, but without a size, so they are refused.
    g_types[GGML_TYPE_IQ2_XXS].name = "iq2_xxs";
    g_types[GGML_TYPE_IQ2_XS].name = "iq2_xs";
    g_types[GGML_TYPE_IQ3_XXS].name = "iq3_xxs";
    g_types[GGML_TYPE_IQ1_S].name = "iq1_s";
    g_types[GGML_TYPE_IQ4_NL].name = "iq4_nl";
    g_types[GGML_TYPE_IQ3_S].name = "iq3_s";
    g_types[GGML_TYPE_IQ2_S].name = "iq2_s";
    g_types[GGML_TYPE_IQ4_XS].name = "iq4_xs";
    g_types[GGML_TYPE_IQ1_M].name = "iq1_m";
    g_types[GGML_TYPE_TQ1_0].name = "tq1_0";
    g_types[GGML_TYPE_TQ2_0].name = "tq2_0";
    g_types[GGML_TYPE_MXFP4].name = "mxfp4";
  }
};
TypeTableInit g_type_table_init;

// The public trait records, one per type, built once from the table above.
struct TraitsTable {
  ggml_type_traits traits[GGML_TYPE_COUNT];
  TraitsTable() {
    for (int i = 0; i < GGML_TYPE_COUNT; ++i) {
      const TypeInfo& info = g_types[i];
      traits[i] = ggml_type_traits{info.name,     info.blck,      0, info.size, info.quantized,
                                   info.to_float, info.from_float};
    }
  }
};
const TraitsTable& traits_table() {
  static const TraitsTable table;
  return table;
}
const ggml_type_traits g_no_traits{};

}  // namespace

namespace tensor_internal {

bool type_supported(enum ggml_type type) {
  return (int)type >= 0 && type < GGML_TYPE_COUNT && g_types[type].blck > 0;
}

bool row_to_float(enum ggml_type type, const void* src, float* dst, int64_t n) {
  if (!type_supported(type) || !g_types[type].to_float) return false;
  g_types[type].to_float(src, dst, n);
  return true;
}

bool row_from_float(enum ggml_type type, const float* src, void* dst, int64_t n) {
  switch (type) {
    case GGML_TYPE_F32:
      std::memcpy(dst, src, (size_t)n * 4);
      return true;
    case GGML_TYPE_F16:
      ggml_fp32_to_fp16_row(src, (ggml_fp16_t*)dst, n);
      return true;
    case GGML_TYPE_BF16:
      ggml_fp32_to_bf16_row(src, (ggml_bf16_t*)dst, n);
      return true;
    default:
      if (type_supported(type) && g_types[type].from_float && n % g_types[type].blck == 0) {
        g_types[type].from_float(src, dst, n);
        return true;
      }
      return false;
  }
}

size_t checked_nbytes(enum ggml_type type, const int64_t ne[4]) {
  if (!type_supported(type)) return SIZE_MAX;
  for (int i = 0; i < 4; ++i) {
    if (ne[i] < 0) return SIZE_MAX;
  }
  const int64_t blck = g_types[type].blck;
  if (ne[0] % blck != 0) return SIZE_MAX;
  unsigned __int128 total = (unsigned __int128)(ne[0] / blck) * g_types[type].size;
  for (int i = 1; i < 4; ++i) {
    total *= (unsigned __int128)ne[i];
    if (total > ((unsigned __int128)1 << 62)) return SIZE_MAX;
  }
  return (size_t)total;
}

}  // namespace tensor_internal

using namespace tensor_internal;

extern "C" {

float ggml_fp16_to_fp32(ggml_fp16_t x) {
  return h2f(x);
}
ggml_fp16_t ggml_fp32_to_fp16(float x) {
  return float_to_half_soft(x);
}

void ggml_fp16_to_fp32_row(const ggml_fp16_t* x, float* y, int64_t n) {
  if (g_has_f16c) {
    half_row_to_float_f16c(x, y, n);
    return;
  }
  const HalfTable& t = half_table();
  for (int64_t i = 0; i < n; ++i) y[i] = t.values[x[i]];
}

void ggml_fp32_to_fp16_row(const float* x, ggml_fp16_t* y, int64_t n) {
  if (g_has_f16c) {
    float_row_to_half_f16c(x, y, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) y[i] = float_to_half_soft(x[i]);
}

ggml_bf16_t ggml_fp32_to_bf16(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  ggml_bf16_t h;
  if ((u & 0x7fffffff) > 0x7f800000) {  // nan: keep it quiet
    h.bits = (uint16_t)((u >> 16) | 64);
    return h;
  }
  h.bits = (uint16_t)((u + (0x7fff + ((u >> 16) & 1))) >> 16);
  return h;
}

float ggml_bf16_to_fp32(ggml_bf16_t x) {
  const uint32_t u = (uint32_t)x.bits << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

void ggml_bf16_to_fp32_row(const ggml_bf16_t* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = ggml_bf16_to_fp32(x[i]);
}

void ggml_fp32_to_bf16_row(const float* x, ggml_bf16_t* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = ggml_fp32_to_bf16(x[i]);
}

int64_t ggml_blck_size(enum ggml_type type) {
  return type_supported(type) ? g_types[type].blck : 0;
}
size_t ggml_type_size(enum ggml_type type) {
  return type_supported(type) ? g_types[type].size : 0;
}

size_t ggml_row_size(enum ggml_type type, int64_t ne) {
  if (!type_supported(type) || ne < 0) return 0;
  return g_types[type].size * (size_t)(ne / g_types[type].blck);
}

const char* ggml_type_name(enum ggml_type type) {
  if ((int)type < 0 || type >= GGML_TYPE_COUNT || !g_types[type].name) return "NONE";
  return g_types[type].name;
}

bool ggml_is_quantized(enum ggml_type type) {
  return type_supported(type) && g_types[type].quantized;
}

enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype) {
  switch (ftype) {
    case GGML_FTYPE_ALL_F32:
      return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16:
      return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16:
      return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0:
      return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1:
      return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0:
      return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1:
      return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0:
      return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K:
      return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K:
      return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K:
      return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K:
      return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K:
      return GGML_TYPE_Q6_K;
    default:
      return GGML_TYPE_COUNT;
  }
}

const struct ggml_type_traits* ggml_get_type_traits(enum ggml_type type) {
  if ((int)type < 0 || type >= GGML_TYPE_COUNT) return &g_no_traits;
  return &traits_table().traits[type];
}

size_t ggml_quantize_chunk(enum ggml_type type, const float* src, void* dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float* imatrix) {
  (void)imatrix;
  if (!type_supported(type) || !g_types[type].from_float || n_per_row % g_types[type].blck != 0 || !src ||
      !dst || start < 0 || nrows < 0) {
    set_error("ggml_quantize_chunk: no quantizer for type %s with %lld values per row", ggml_type_name(type),
              (long long)n_per_row);
    return 0;
  }
  if (start % n_per_row != 0) {
    set_error("ggml_quantize_chunk: start %lld is not at a row boundary", (long long)start);
    return 0;
  }
  const size_t row_size = ggml_row_size(type, n_per_row);
  const int64_t first_row = start / n_per_row;
  uint8_t* out = (uint8_t*)dst + first_row * row_size;
  for (int64_t r = 0; r < nrows; ++r) {
    g_types[type].from_float(src + start + r * n_per_row, out + r * row_size, n_per_row);
  }
  return (size_t)nrows * row_size;
}

bool ggml_quantize_requires_imatrix(enum ggml_type type) {
  (void)type;
  return false;
}

}  // extern "C"
