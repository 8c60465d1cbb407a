// Filter-bank features. The FFT plan, the window and the filter bank are made once per call.
#include "onnx/features/mel.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace pravik::onnx {

namespace {

constexpr float kTwoPi = 6.2831855f;

// The power spectrum of a real frame. A real FFT of even length gives the same bins as the complex
// FFT of the frame with zero imaginary parts, in half the work; odd lengths take the complex one.
struct FftPlan {
  explicit FftPlan(std::size_t size) : n(size), in(size), out(size), real_in(size), real_out(size / 2 + 1) {
    if (n % 2 == 0 && n >= 2) {
      real = kiss_fftr_alloc(int(n), 0, nullptr, nullptr);
    } else {
      cfg = kiss_fft_alloc(int(n), 0, nullptr, nullptr);
    }
  }
  ~FftPlan() {
    if (real) kiss_fftr_free(real);
    if (cfg) kiss_fft_free(cfg);
  }
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
  // Power of bins 0..n/2 of the real frame `x` (zero-padded to n).
  void power(std::span<const float> x, std::vector<float>& p) {
    p.resize(n / 2 + 1);
    if (real) {
      for (std::size_t i = 0; i < n; ++i) real_in[i] = i < x.size() ? x[i] : 0.f;
      kiss_fftr(real, real_in.data(), real_out.data());
      for (std::size_t k = 0; k <= n / 2; ++k)
        p[k] = real_out[k].r * real_out[k].r + real_out[k].i * real_out[k].i;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      in[i].r = i < x.size() ? x[i] : 0.f;
      in[i].i = 0.f;
    }
    kiss_fft(cfg, in.data(), out.data());
    for (std::size_t k = 0; k <= n / 2; ++k) p[k] = out[k].r * out[k].r + out[k].i * out[k].i;
  }
  std::size_t n;
  kiss_fft_cfg cfg = nullptr;
  kiss_fftr_cfg real = nullptr;
  std::vector<kiss_fft_cpx> in, out;
  std::vector<kiss_fft_scalar> real_in;
  std::vector<kiss_fft_cpx> real_out;
};

// Sparse rows of the filter bank: each filter's non-zero span, so the product skips zeros.
struct SparseBank {
  std::vector<std::size_t> first, last;
  Matrix dense;
};
SparseBank sparse(Matrix m) {
  SparseBank s;
  for (std::size_t r = 0; r < m.rows; ++r) {
    std::size_t a = m.cols, b = 0;
    for (std::size_t c = 0; c < m.cols; ++c)
      if (m.at(r, c) != 0.f) {
        a = std::min(a, c);
        b = c + 1;
      }
    if (a > b) a = b = 0;
    s.first.push_back(a);
    s.last.push_back(b);
  }
  s.dense = std::move(m);
  return s;
}

}  // namespace

std::vector<float> make_window(bool hann, std::size_t length) {
  std::vector<float> w(length);
  for (std::size_t i = 0; i < length; ++i) {
    if (hann) {
      w[i] = 0.5f * (1.f - std::cos(kTwoPi * float(i) / float(length)));
    } else {
      w[i] = length > 1 ? 0.54f - 0.46f * std::cos(kTwoPi * float(i) / float(length - 1)) : 1.f;
    }
  }
  return w;
}

Matrix mel_filterbank(std::size_t n_mels, std::size_t fft_size, float sample_rate, float f_min, float f_max) {
  auto mel = [](float f) { return 1127.f * std::log(1.f + f / 700.f); };
  auto hz = [](float m) { return 700.f * (std::exp(m / 1127.f) - 1.f); };
  const float lo = mel(f_min), hi = mel(f_max);
  std::vector<float> bins(n_mels + 2);
  for (std::size_t j = 0; j < n_mels + 2; ++j) {
    const float m = lo + (hi - lo) * float(j) / float(n_mels + 1);
    bins[j] = hz(m) * float(fft_size) / sample_rate;
  }
  Matrix fb;
  fb.rows = n_mels;
  fb.cols = fft_size / 2 + 1;
  fb.data.assign(fb.rows * fb.cols, 0.f);
  for (std::size_t m = 0; m < n_mels; ++m) {
    const float left = bins[m], centre = bins[m + 1], right = bins[m + 2];
    for (std::size_t k = 0; k < fb.cols; ++k) {
      const float x = float(k);
      float w = 0.f;
      if (left < x && x < centre) {
        w = (x - left) / (centre - left);
      } else if (centre <= x && x < right) {
        w = (right - x) / (right - centre);
      }
      fb.data[m * fb.cols + k] = w;
    }
  }
  return fb;
}

Matrix compute_fbank(std::span<const float> samples, const FbankConfig& c) {
  Matrix out;
  out.cols = c.n_mels;
  const float f_max = c.f_max ? *c.f_max : float(c.sample_rate) / 2.f;
  const auto window = make_window(c.hann, c.frame_length);
  std::vector<float> frame(c.frame_length), power;
  if (!c.preemphasis) {
    if (samples.size() < c.frame_length || c.hop == 0) return out;
    const std::size_t frames = (samples.size() - c.frame_length) / c.hop + 1;
    const SparseBank bank =
        sparse(mel_filterbank(c.n_mels, c.frame_length, float(c.sample_rate), c.f_min, f_max));
    FftPlan plan(c.frame_length);
    out.rows = frames;
    out.data.resize(frames * c.n_mels);
    for (std::size_t t = 0; t < frames; ++t) {
      const float* x = samples.data() + t * c.hop;
      for (std::size_t i = 0; i < c.frame_length; ++i) frame[i] = x[i] * window[i];
      plan.power(frame, power);
      for (std::size_t m = 0; m < c.n_mels; ++m) {
        const float* w = bank.dense.data.data() + m * bank.dense.cols;
        float e = 0.f;
        for (std::size_t k = bank.first[m]; k < bank.last[m]; ++k) e += w[k] * power[k];
        out.data[t * c.n_mels + m] = std::log(std::clamp(e, 1e-9f, 1e9f));
      }
    }
    return out;
  }
  const float coef = *c.preemphasis;
  const float scale = c.normalized ? 1.f : 32768.f;
  std::size_t frames = 0;
  if (c.hop == 0 || samples.empty()) return out;
  if (c.snip_edges) {
    frames = samples.size() < c.frame_length ? 0 : (samples.size() - c.frame_length) / c.hop + 1;
  } else {
    frames = (samples.size() + c.hop - 1) / c.hop;
  }
  std::size_t n = 1;
  while (n < c.frame_length) n <<= 1;
  const SparseBank bank = sparse(mel_filterbank(c.n_mels, n, float(c.sample_rate), c.f_min, f_max));
  FftPlan plan(n);
  out.rows = frames;
  out.data.resize(frames * c.n_mels);
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t start = t * c.hop;
    for (std::size_t i = 0; i < c.frame_length; ++i)
      frame[i] = start + i < samples.size() ? samples[start + i] * scale : 0.f;
    for (std::size_t j = c.frame_length; j-- > 1;) frame[j] -= coef * frame[j - 1];
    if (!frame.empty()) frame[0] *= (1.f - coef);
    for (std::size_t i = 0; i < c.frame_length; ++i) frame[i] *= window[i];
    plan.power(frame, power);
    for (std::size_t m = 0; m < c.n_mels; ++m) {
      const float* w = bank.dense.data.data() + m * bank.dense.cols;
      float e = 0.f;
      for (std::size_t k = bank.first[m]; k < bank.last[m]; ++k) e += w[k] * power[k];
      out.data[t * c.n_mels + m] = std::log(std::max(e, 1e-10f));
    }
  }
  return out;
}

}  // namespace pravik::onnx
