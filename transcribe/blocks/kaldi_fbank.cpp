// Kaldi filter-bank features: per frame DC removal, pre-emphasis 0.97, a Hamming window, the power
// spectrum, HTK-scale triangular bands and the natural log; then low-frame-rate stacking and CMVN.
// The float rounding points match the reference front end these models were trained with.
#include "blocks/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <kissfft.hh>
#include <utility>

namespace transcribe::blocks {
namespace {

constexpr double kPi = 3.14159265358979323846;

double htk_mel(double f) {
  return 1127.0 * std::log(1.0 + f / 700.0);
}
double htk_hz(double m) {
  return 700.0 * (std::exp(m / 1127.0) - 1.0);
}

}  // namespace

KaldiFbank::KaldiFbank(KaldiFbankSettings settings) : settings_(std::move(settings)) {
  const KaldiFbankSettings& s = settings_;
  usable_ = s.num_mels > 0 && s.frame_length > 0 && s.frame_shift >= 0 && s.lfr_m > 0 && s.lfr_n > 0 &&
            s.sample_rate > 0 &&
            static_cast<int64_t>(s.out_width) >= static_cast<int64_t>(s.num_mels) * s.lfr_m &&
            (!s.apply_cmvn || (s.cmvn_shift.size() >= static_cast<size_t>(s.out_width) &&
                               s.cmvn_scale.size() >= static_cast<size_t>(s.out_width)));
  if (!usable_) return;

  fft_size_ = 1;
  while (fft_size_ < s.frame_length) fft_size_ *= 2;

  window_.resize(static_cast<size_t>(s.frame_length));
  if (s.frame_length == 1) {
    window_[0] = 1.0f;
  } else {
    for (int32_t j = 0; j < s.frame_length; ++j)
      window_[static_cast<size_t>(j)] =
          static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * j / (s.frame_length - 1)));
  }

  const size_t nb = static_cast<size_t>(fft_size_ / 2 + 1);
  filter_bank_.assign(static_cast<size_t>(s.num_mels) * nb, 0.0f);
  const double lo_mel = htk_mel(20.0);
  const double hi_mel = htk_mel(s.sample_rate / 2.0);
  const double step = (hi_mel - lo_mel) / (s.num_mels + 1);
  for (int32_t i = 0; i < s.num_mels; ++i) {
    const double left = htk_hz(lo_mel + i * step);
    const double centre = htk_hz(lo_mel + (i + 1) * step);
    const double right = htk_hz(lo_mel + (i + 2) * step);
    for (size_t k = 0; k < nb; ++k) {
      const double f = static_cast<double>(k) * s.sample_rate / fft_size_;
      double w = 0.0;
      if (f > left && f < right)
        w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
      filter_bank_[static_cast<size_t>(i) * nb + k] = static_cast<float>(std::max(0.0, w));
    }
  }
  spans_.assign(static_cast<size_t>(s.num_mels), {0, 0});
  for (size_t m = 0; m < spans_.size(); ++m) {
    for (size_t k = 0; k < nb; ++k) {
      if (filter_bank_[m * nb + k] == 0.0f) continue;
      if (spans_[m].second == 0) spans_[m].first = static_cast<int32_t>(k);
      spans_[m].second = static_cast<int32_t>(k) + 1;
    }
  }
}

int32_t KaldiFbank::compute(const float* samples, int64_t n_samples, std::vector<float>& out) const {
  out.clear();
  const KaldiFbankSettings& s = settings_;
  if (!usable_ || samples == nullptr || n_samples < s.frame_length) return 0;
  const int64_t L = s.frame_length;
  // A shift of 0 would divide by zero; it means one frame.
  const int64_t T = s.frame_shift == 0 ? 1 : (n_samples - L) / s.frame_shift + 1;
  const size_t mels = static_cast<size_t>(s.num_mels);
  const size_t nb = static_cast<size_t>(fft_size_ / 2 + 1);

  std::vector<float> feats(static_cast<size_t>(T) * mels);
  std::vector<float> x(static_cast<size_t>(L));
  kissfft<double> fft(static_cast<size_t>(fft_size_), false);
  std::vector<std::complex<double>> buf(static_cast<size_t>(fft_size_));
  std::vector<std::complex<double>> spec(static_cast<size_t>(fft_size_));
  std::vector<float> power(nb);
  const float scale = s.upscale_samples ? 32768.0f : 1.0f;
  for (int64_t t = 0; t < T; ++t) {
    const float* src = samples + t * s.frame_shift;
    double sum = 0.0;
    for (int64_t j = 0; j < L; ++j) {
      x[static_cast<size_t>(j)] = src[j] * scale;
      sum += x[static_cast<size_t>(j)];
    }
    const float mean = static_cast<float>(sum / static_cast<double>(L));
    for (auto& v : x) v -= mean;
    for (int64_t j = L - 1; j >= 1; --j)
      x[static_cast<size_t>(j)] = std::fma(-0.97f, x[static_cast<size_t>(j) - 1], x[static_cast<size_t>(j)]);
    x[0] = x[0] * (1.0f - 0.97f);
    for (size_t j = 0; j < x.size(); ++j) x[j] *= window_[j];
    for (size_t j = 0; j < buf.size(); ++j) buf[j] = {j < x.size() ? static_cast<double>(x[j]) : 0.0, 0.0};
    fft.transform(buf.data(), spec.data());
    for (size_t k = 0; k < nb; ++k) power[k] = static_cast<float>(std::norm(spec[k]));
    float* row = feats.data() + static_cast<size_t>(t) * mels;
    for (size_t m = 0; m < mels; ++m) {
      const float* fb = filter_bank_.data() + m * nb;
      float e = 0.0f;
      for (int32_t k = spans_[m].first; k < spans_[m].second; ++k)
        e = std::fma(fb[k], power[static_cast<size_t>(k)], e);
      row[m] = std::log(std::max(e, 1.1920929e-7f));
    }
  }

  const int64_t T_lfr = (T + s.lfr_n - 1) / s.lfr_n;
  const size_t width = static_cast<size_t>(s.out_width);
  out.assign(static_cast<size_t>(T_lfr) * width, 0.0f);
  const int64_t back = (s.lfr_m - 1) / 2;
  for (int64_t h = 0; h < T_lfr; ++h) {
    float* row = out.data() + static_cast<size_t>(h) * width;
    for (int64_t j = 0; j < s.lfr_m; ++j) {
      const int64_t f = std::clamp<int64_t>(h * s.lfr_n + j - back, 0, T - 1);
      std::copy_n(feats.data() + static_cast<size_t>(f) * mels, mels, row + static_cast<size_t>(j) * mels);
    }
    if (s.apply_cmvn)
      for (size_t d = 0; d < width; ++d) row[d] = (row[d] + s.cmvn_shift[d]) * s.cmvn_scale[d];
  }
  return static_cast<int32_t>(T_lfr);
}

}  // namespace transcribe::blocks
