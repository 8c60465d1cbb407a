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

// The frames a signal of n samples gives, or -1 when it is too short for the configuration (or
// its frame count does not fit the 32-bit counts the shape is reported in).
int64_t frame_count(const MelFrontendConfig& c, int64_t n, bool log10_mode) {
  const int64_t hop = c.hop_length;
  const bool no_pad = c.pad_mode == "none";
  const bool reflect = !no_pad && c.pad_mode != "constant";
  int64_t frames = 0;
  if (no_pad) {
    if (n < c.win_length) return -1;
    frames = (n - c.win_length) / hop + 1;
  } else {
    frames = c.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
    if (frames < 2) return -1;
    if (reflect && n < c.n_fft / 2 + 1) return -1;
  }
  if (log10_mode && frames < 2) return -1;
  if (frames > INT32_MAX) return -1;
  return frames;
}

// The configured normalisation of a frame-major matrix of `frames` rows, in place; returns the
// frames kept (the log10 forms drop the last).
int64_t normalise(const MelFrontendConfig& c, std::vector<float>& feat, int64_t frames, int64_t n,
                  size_t mels) {
  const int64_t hop = c.hop_length;
  const bool no_pad = c.pad_mode == "none";
  const bool constant_pad = c.pad_mode == "constant";
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";
  const size_t nf = static_cast<size_t>(frames);
  int64_t out_frames = frames;
  if (c.normalize == "none") {
    const int64_t zero_from = no_pad ? frames : n / hop;
    for (size_t t = static_cast<size_t>(std::max<int64_t>(zero_from, 0)); t < nf; ++t)
      std::fill_n(feat.begin() + static_cast<std::ptrdiff_t>(t * mels), mels, 0.0f);
  } else if (log10_mode) {
    out_frames = frames - 1;
    double top = -INFINITY;
    if (c.normalize == "global") {
      top = c.global_log_mel_max;
    } else {
      for (size_t t = 0; t + 1 < nf; ++t)
        for (size_t m = 0; m < mels; ++m) top = std::max(top, static_cast<double>(feat[t * mels + m]));
    }
    const size_t used = static_cast<size_t>(out_frames) * mels;
    for (size_t i = 0; i < used; ++i)
      feat[i] = static_cast<float>((std::max(static_cast<double>(feat[i]), top - 8.0) + 4.0) / 4.0);
    feat.resize(used);
  } else {
    const size_t counted = constant_pad ? nf - 1 : nf;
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
        feat[t * mels + m] = static_cast<float>((feat[t * mels + m] - mean) / (sigma + eps));
      for (size_t t = counted; t < nf; ++t) feat[t * mels + m] = 0.0f;
    }
  }

  return out_frames;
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
                         int32_t& out_num_mels, int32_t& out_n_frames, int n_threads,
                         MelLayout layout) const {
  if (!usable_ || samples == nullptr || n_samples < 0) return kStatusInvalid;
  const MelFrontendConfig& c = config_;
  const int64_t n = n_samples;
  const int64_t hop = c.hop_length;
  const int64_t n_fft = c.n_fft;
  const bool no_pad = c.pad_mode == "none";
  const bool constant_pad = c.pad_mode == "constant";
  const bool reflect = !no_pad && !constant_pad;
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";

  const int64_t frames = frame_count(c, n, log10_mode);
  if (frames < 0) return kStatusInvalid;

  // The padded signal is never built (at 30 s it would be megabytes of fresh memory a call): each
  // frame reads its samples through the padding's mapping, pre-emphasis applied as they are read,
  // in the same double-precision arithmetic, so every value is what a built copy would hold.
  const int64_t lead = no_pad ? 0 : n_fft / 2;
  const double k = c.pre_emphasis;
  auto emphasised = [samples, k](int64_t j) -> double {
    if (k == 0.0 || j == 0) return samples[j];
    return static_cast<double>(samples[j]) - k * static_cast<double>(samples[j - 1]);
  };
  // Sample p of the padded signal: the mirror leaves out the edge sample itself; "constant" and
  // "none" pad with zeros.
  auto padded = [&](int64_t p) -> double {
    int64_t j = p - lead;
    if (j < 0) {
      if (!reflect) return 0.0;
      j = -j;
    } else if (j >= n) {
      if (!reflect) return 0.0;
      j = 2 * (n - 1) - j;
    }
    return emphasised(j);
  };

  const size_t nb = static_cast<size_t>(n_bins_);
  const size_t mels = static_cast<size_t>(c.num_mels);
  const size_t nf = static_cast<size_t>(frames);
  const bool by_frame = layout == MelLayout::frame_major;
  // The workers write frame after frame: into `out` itself when that is the layout asked for (its
  // memory from an earlier call is used again), else into a matrix transposed at the end.
  std::vector<float> transposed;
  std::vector<float>& feat = by_frame ? out : transposed;
  feat.resize(nf * mels);

  int workers = n_threads > 0 ? n_threads : detail::default_threads(8);
  if (frames < workers) workers = static_cast<int>(std::max<int64_t>(1, frames));

  const float clamp = c.log_clamp_min;
  const bool pow2 = pow2_;
  const size_t half = static_cast<size_t>(n_fft / 2);
  // One thread's transform and buffers, made once per call.
  struct Scratch {
    kissfft<double> fft;
    std::vector<double> frame;
    std::vector<std::complex<double>> spec;
    std::vector<double> power;
    Scratch(size_t half_size, size_t n_bins)
        : fft(half_size, false), frame(2 * half_size), spec(half_size), power(n_bins) {}
  };
  // The windowed frame t into sc.frame; false when every value is zero.
  auto windowed = [&](Scratch& sc, int64_t t) {
    const int64_t p0 = t * hop;
    const size_t size = sc.frame.size();
    bool sound = false;
    if (p0 >= lead && p0 - lead + n_fft <= n) {
      // Inside the samples, where no padding is read.
      const float* x = samples + (p0 - lead);
      for (size_t i = 0; i < size; ++i) {
        const double v =
            k == 0.0 ? static_cast<double>(x[i]) : emphasised(p0 - lead + static_cast<int64_t>(i));
        sc.frame[i] = v * window_[i];
        sound |= sc.frame[i] != 0.0;
      }
    } else {
      for (size_t i = 0; i < size; ++i) {
        sc.frame[i] = padded(p0 + static_cast<int64_t>(i)) * window_[i];
        sound |= sc.frame[i] != 0.0;
      }
    }
    return sound;
  };
  // The features of the windowed frame in sc.frame into `row`.
  auto column = [&](Scratch& sc, float* row) {
    sc.fft.transform_real(sc.frame.data(), sc.spec.data());
    sc.power[0] = sc.spec[0].real() * sc.spec[0].real();
    sc.power[half] = sc.spec[0].imag() * sc.spec[0].imag();
    for (size_t b = 1; b < half; ++b) sc.power[b] = std::norm(sc.spec[b]);
    for (size_t m = 0; m < mels; ++m) {
      const float* fb = filter_bank_.data() + m * nb;
      double v = 0.0;
      for (int32_t b = spans_[m].first; b < spans_[m].end; ++b)
        v += static_cast<double>(fb[b]) * sc.power[static_cast<size_t>(b)];
      if (log10_mode) {
        row[m] = static_cast<float>(std::log10(std::max(v, 1e-10)));
      } else if (pow2) {
        row[m] = clamp > 0.0f ? std::log(std::max(static_cast<float>(v), clamp))
                              : std::log(static_cast<float>(v) + 0x1p-24f);
      } else {
        row[m] = static_cast<float>(std::log(v + 0x1p-24));
      }
    }
  };
  // A frame whose windowed values are all zero (the padding that fills a short utterance up to its
  // window: two thirds of the frames of 10 s in 30 s) has a power of exactly zero in every bin, so
  // all such frames share one column: computed once by the same code as any other frame (the same
  // bits) and copied.
  std::vector<float> silent_row(mels);
  {
    Scratch sc(half, nb);
    std::fill(sc.frame.begin(), sc.frame.end(), 0.0);
    column(sc, silent_row.data());
  }
  auto worker = [&](int w) {
    Scratch sc(half, nb);
    for (int64_t t = w; t < frames; t += workers) {
      float* row = feat.data() + static_cast<size_t>(t) * mels;
      if (windowed(sc, t))
        column(sc, row);
      else
        std::copy(silent_row.begin(), silent_row.end(), row);
    }
  };
  detail::run_workers(workers, worker);

  // The normalisations work in place on the frame-major matrix; a band-major result is the
  // transpose of it.
  const int64_t out_frames = normalise(c, feat, frames, n, mels);
  if (!by_frame) {
    const size_t of = static_cast<size_t>(out_frames);
    out.resize(mels * of);
    for (size_t t = 0; t < of; ++t)
      for (size_t m = 0; m < mels; ++m) out[m * of + t] = transposed[t * mels + m];
  }
  out_num_mels = c.num_mels;
  out_n_frames = static_cast<int32_t>(out_frames);
  return kStatusOk;
}

}  // namespace transcribe::blocks
