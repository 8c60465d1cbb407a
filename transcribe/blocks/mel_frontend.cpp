// Log-mel features: framing with centring or not, pre-emphasis, a Hann (or supplied) window, the
// power spectrum through kissfft in double precision, a mel filter bank (supplied or Slaney),
// the log and one of four normalisations. Power-of-two and other transform sizes differ only in
// the log they take, which the families' reference features depend on.
#include "blocks/mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <kissfft.hh>
#include <utility>

#include "blocks/thread_pool_util.h"

namespace transcribe::blocks {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kStatusOk = 0;
constexpr int kStatusInvalid = 1;

// Slaney mel scale, with the constants as computed in double.
constexpr double kFSp = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
constexpr double kMinLogMel = kMinLogHz / kFSp;
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double f) {
  return f < kMinLogHz ? f / kFSp : kMinLogMel + std::log(f / kMinLogHz) / kLogStep;
}
double mel_to_hz(double m) {
  return m < kMinLogMel ? m * kFSp : kMinLogHz * std::exp((m - kMinLogMel) * kLogStep);
}

bool is_pow2(int32_t v) {
  return v > 0 && (v & (v - 1)) == 0;
}

}  // namespace

MelFrontend::MelFrontend(MelFrontendConfig config) : config_(std::move(config)) {
  const MelFrontendConfig& c = config_;
  n_bins_ = c.n_fft > 0 ? c.n_fft / 2 + 1 : 0;
  // A loader validates the config; one that slipped through must fail compute(), not crash here.
  usable_ = c.num_mels > 0 && c.n_fft > 0 && c.n_fft % 2 == 0 && c.win_length > 0 &&
            c.win_length <= c.n_fft && c.hop_length > 0 &&
            (c.mel_filterbank.empty() ||
             c.mel_filterbank.size() == static_cast<size_t>(c.num_mels) * static_cast<size_t>(n_bins_));
  if (!usable_) return;
  pow2_ = is_pow2(c.n_fft);

  const int32_t centre_offset = (c.n_fft - c.win_length) / 2;
  window_.assign(static_cast<size_t>(c.n_fft), 0.0);
  if (c.window_values.empty()) {
    const double d = c.window == "hann_periodic" ? c.win_length : c.win_length - 1;
    for (int32_t i = 0; i < c.win_length; ++i)
      window_[static_cast<size_t>(centre_offset + i)] = d > 0 ? 0.5 - 0.5 * std::cos(2.0 * kPi * i / d) : 1.0;
  } else {
    const int32_t offset = c.pad_mode == "none" ? 0 : centre_offset;
    const size_t count = std::min(static_cast<size_t>(c.win_length), c.window_values.size());
    for (size_t i = 0; i < count; ++i) window_[static_cast<size_t>(offset) + i] = c.window_values[i];
  }

  const size_t nb = static_cast<size_t>(n_bins_);
  if (!c.mel_filterbank.empty()) {
    filter_bank_ = c.mel_filterbank;
  } else {
    filter_bank_.assign(static_cast<size_t>(c.num_mels) * nb, 0.0f);
    const double mel_lo = hz_to_mel(c.f_min);
    const double mel_hi = hz_to_mel(c.f_max);
    std::vector<double> edges(static_cast<size_t>(c.num_mels) + 2);
    for (size_t i = 0; i < edges.size(); ++i)
      edges[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * static_cast<double>(i) / (c.num_mels + 1));
    for (int32_t m = 0; m < c.num_mels; ++m) {
      const double lo = edges[static_cast<size_t>(m)], mid = edges[static_cast<size_t>(m) + 1],
                   hi = edges[static_cast<size_t>(m) + 2];
      const double norm = 2.0 / (hi - lo);
      for (size_t k = 0; k < nb; ++k) {
        const double f = static_cast<double>(k) * c.sample_rate / c.n_fft;
        const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid))) * norm;
        // Degenerate edges (f_min == f_max) would give NaN weights; such a band stays silent.
        filter_bank_[static_cast<size_t>(m) * nb + k] = std::isfinite(w) ? static_cast<float>(w) : 0.0f;
      }
    }
  }

  spans_.resize(static_cast<size_t>(c.num_mels));
  for (size_t m = 0; m < spans_.size(); ++m) {
    const float* row = filter_bank_.data() + m * nb;
    int32_t first = 0, end = 0;
    for (size_t k = 0; k < nb; ++k) {
      if (row[k] != 0.0f) {
        if (end == 0) first = static_cast<int32_t>(k);
        end = static_cast<int32_t>(k) + 1;
      }
    }
    spans_[m] = {first, end};
  }
}

int MelFrontend::compute(const float* samples, int64_t n_samples, std::vector<float>& out,
                         int32_t& out_num_mels, int32_t& out_n_frames, int n_threads) const {
  if (!usable_ || samples == nullptr || n_samples < 0) return kStatusInvalid;
  const MelFrontendConfig& c = config_;
  const int64_t n = n_samples;
  const int64_t hop = c.hop_length;
  const int64_t n_fft = c.n_fft;
  const bool no_pad = c.pad_mode == "none";
  const bool constant_pad = c.pad_mode == "constant";
  const bool reflect = !no_pad && !constant_pad;
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";

  int64_t frames = 0;
  if (no_pad) {
    if (n < c.win_length) return kStatusInvalid;
    frames = (n - c.win_length) / hop + 1;
  } else {
    frames = c.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
    if (frames < 2) return kStatusInvalid;
    if (reflect && n < n_fft / 2 + 1) return kStatusInvalid;
  }
  if (log10_mode && frames < 2) return kStatusInvalid;
  // The output shape is reported as 32-bit counts.
  if (frames > INT32_MAX) return kStatusInvalid;

  // Pre-emphasis on the raw samples, then the padded signal.
  const int64_t lead = no_pad ? 0 : n_fft / 2;
  const int64_t tail = no_pad ? n_fft - c.win_length : n_fft / 2;
  std::vector<double> padded(static_cast<size_t>(lead + n + tail), 0.0);
  double* y = padded.data() + lead;
  const double k = c.pre_emphasis;
  if (k != 0.0 && n > 0) {
    y[0] = samples[0];
    for (int64_t i = 1; i < n; ++i)
      y[i] = static_cast<double>(samples[i]) - k * static_cast<double>(samples[i - 1]);
  } else {
    for (int64_t i = 0; i < n; ++i) y[i] = samples[i];
  }
  if (reflect) {
    // The mirror leaves out the edge sample itself.
    for (int64_t i = 0; i < lead; ++i) padded[static_cast<size_t>(i)] = y[lead - i];
    for (int64_t j = 0; j < tail; ++j) y[n + j] = y[n - 2 - j];
  }

  const size_t nb = static_cast<size_t>(n_bins_);
  const size_t mels = static_cast<size_t>(c.num_mels);
  const size_t nf = static_cast<size_t>(frames);
  std::vector<float> feat(nf * mels);  // frame-major while the workers write

  int workers = n_threads > 0 ? n_threads : detail::default_threads(8);
  if (frames < workers) workers = static_cast<int>(std::max<int64_t>(1, frames));

  const float clamp = c.log_clamp_min;
  const bool pow2 = pow2_;
  auto worker = [&](int w) {
    const size_t half = static_cast<size_t>(n_fft / 2);
    kissfft<double> fft(half, false);
    std::vector<double> frame(static_cast<size_t>(n_fft));
    std::vector<std::complex<double>> spec(half);
    std::vector<double> power(nb);
    for (int64_t t = w; t < frames; t += workers) {
      const double* src = padded.data() + t * hop;
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = src[i] * window_[i];
      fft.transform_real(frame.data(), spec.data());
      power[0] = spec[0].real() * spec[0].real();
      power[half] = spec[0].imag() * spec[0].imag();
      for (size_t b = 1; b < half; ++b) power[b] = std::norm(spec[b]);
      float* row = feat.data() + static_cast<size_t>(t) * mels;
      for (size_t m = 0; m < mels; ++m) {
        const float* fb = filter_bank_.data() + m * nb;
        double v = 0.0;
        for (int32_t b = spans_[m].first; b < spans_[m].end; ++b)
          v += static_cast<double>(fb[b]) * power[static_cast<size_t>(b)];
        if (log10_mode) {
          row[m] = static_cast<float>(std::log10(std::max(v, 1e-10)));
        } else if (pow2) {
          row[m] = clamp > 0.0f ? std::log(std::max(static_cast<float>(v), clamp))
                                : std::log(static_cast<float>(v) + 0x1p-24f);
        } else {
          row[m] = static_cast<float>(std::log(v + 0x1p-24));
        }
      }
    }
  };
  detail::run_workers(workers, worker);

  std::vector<float> result;
  int64_t out_frames = frames;
  if (c.normalize == "none") {
    result.resize(mels * nf);
    const int64_t zero_from = no_pad ? frames : n / hop;
    for (size_t m = 0; m < mels; ++m)
      for (size_t t = 0; t < nf; ++t)
        result[m * nf + t] = static_cast<int64_t>(t) >= zero_from ? 0.0f : feat[t * mels + m];
  } else if (log10_mode) {
    out_frames = frames - 1;
    double top = -INFINITY;
    if (c.normalize == "global") {
      top = c.global_log_mel_max;
    } else {
      for (size_t t = 0; t + 1 < nf; ++t)
        for (size_t m = 0; m < mels; ++m) top = std::max(top, static_cast<double>(feat[t * mels + m]));
    }
    const size_t of = static_cast<size_t>(out_frames);
    result.resize(mels * of);
    for (size_t m = 0; m < mels; ++m)
      for (size_t t = 0; t < of; ++t)
        result[m * of + t] =
            static_cast<float>((std::max(static_cast<double>(feat[t * mels + m]), top - 8.0) + 4.0) / 4.0);
  } else {
    const size_t counted = constant_pad ? nf - 1 : nf;
    result.assign(mels * nf, 0.0f);
    const double eps = static_cast<double>(1e-5f);
    for (size_t m = 0; m < mels; ++m) {
      double mean = 0.0;
      for (size_t t = 0; t < counted; ++t) mean += feat[t * mels + m];
      mean /= static_cast<double>(counted);
      double sq = 0.0;
      for (size_t t = 0; t < counted; ++t) {
        const double d = feat[t * mels + m] - mean;
        sq += d * d;
      }
      // One counted frame has no spread; its deviation counts as 0 rather than 0/0.
      const double sigma = counted > 1 ? std::sqrt(sq / static_cast<double>(counted - 1)) : 0.0;
      for (size_t t = 0; t < counted; ++t)
        result[m * nf + t] = static_cast<float>((feat[t * mels + m] - mean) / (sigma + eps));
    }
  }

  out = std::move(result);
  out_num_mels = c.num_mels;
  out_n_frames = static_cast<int32_t>(out_frames);
  return kStatusOk;
}

}  // namespace transcribe::blocks
