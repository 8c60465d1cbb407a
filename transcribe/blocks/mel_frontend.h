// Log-mel front end shared by every mel-based speech family. A loader fills MelFrontendConfig from
// the model file and builds the front end once per model; runs call compute() on whole utterances
// or stream chunks. compute() is const and thread-safe: sessions of one model may share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::blocks {

struct MelFrontendConfig {
  int32_t sample_rate = 16000;  // only used when the filter bank is computed
  int32_t num_mels = 128;
  int32_t n_fft = 512;
  int32_t win_length = 400;
  int32_t hop_length = 160;
  float pre_emphasis = 0.97f;  // 0 switches pre-emphasis off
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";       // "none", "constant", anything else reflects
  std::string window = "hann_symmetric";  // "hann_periodic", anything else symmetric
  std::string normalize = "per_feature";  // "none", "per_utterance", "global", else per feature
  float global_log_mel_max = 1.5f;
  std::vector<float> mel_filterbank;  // num_mels x (n_fft/2 + 1); empty: computed (Slaney)
  float log_clamp_min = 0.0f;         // > 0: natural log clamps its argument to at least this
  std::vector<float> window_values;   // win_length values; empty: computed Hann
  bool ceil_frames = false;           // centred framing gives ceil(n/hop) frames
};

// How compute() lays out its matrix: band after band (the default), or frame after frame as an
// encoder's input tensor reads it, which saves its caller a transpose.
enum class MelLayout { band_major, frame_major };

class MelFrontend {
 public:
  explicit MelFrontend(MelFrontendConfig config);

  // Computes the features of n_samples mono floats. `out` receives num_mels x frames values,
  // row-major by band (band m, frame t at m * frames + t), or by frame (at t * num_mels + m) when
  // `layout` says so; the values are the same. Returns 0, or 1 (invalid argument) when the input is
  // too short for the framing, `samples` is null or the config cannot be used; on such a failure
  // the outputs are left untouched (an exception, such as running out of memory, may leave `out`
  // half written). `samples` must not lie in `out`, whose memory is reused. n_threads <= 0 means
  // the library default.
  int compute(const float* samples, int64_t n_samples, std::vector<float>& out, int32_t& out_num_mels,
              int32_t& out_n_frames, int n_threads, MelLayout layout = MelLayout::band_major) const;

  const MelFrontendConfig& config() const { return config_; }
  int32_t n_bins() const { return n_bins_; }
  // The n_fft-long analysis window (zero outside the span the window occupies).
  const std::vector<double>& window() const { return window_; }
  // num_mels x n_bins weights, row-major by band.
  const std::vector<float>& filter_bank() const { return filter_bank_; }

 private:
  struct BandSpan {
    int32_t first = 0;
    int32_t end = 0;
  };

  MelFrontendConfig config_;
  int32_t n_bins_ = 0;
  bool usable_ = false;
  bool pow2_ = false;
  std::vector<double> window_;
  std::vector<float> filter_bank_;
  std::vector<BandSpan> spans_;  // non-zero bins of each band, so the product skips the zeros
};

}  // namespace transcribe::blocks
