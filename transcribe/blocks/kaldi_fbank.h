// Kaldi-style log mel filter-bank features, stacked at a low frame rate and normalised with the
// model's CMVN vectors: the encoder input of the families whose front end is "kaldi_fbank_lfr".
// Built once per model from the loader's settings; compute() is const and thread-safe.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace transcribe::blocks {

struct KaldiFbankSettings {
  int32_t num_mels = 80;
  int32_t sample_rate = 16000;
  int32_t frame_length = 400;   // samples per frame
  int32_t frame_shift = 160;    // samples between frame starts
  int32_t lfr_m = 1;            // frames stacked into one output row
  int32_t lfr_n = 1;            // step, in frames, between output rows
  int32_t out_width = 80;       // values per output row, at least num_mels * lfr_m
  bool upscale_samples = true;  // samples times 32768 before analysis
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // out_width values added to each row
  std::vector<float> cmvn_scale;  // out_width values multiplying each row after the shift
};

class KaldiFbank {
 public:
  explicit KaldiFbank(KaldiFbankSettings settings);

  // Returns the number of output rows; `out` receives rows x out_width values, row-major. 0 means
  // no features (input shorter than one frame, no samples, or settings that cannot be used) and
  // leaves `out` empty.
  int32_t compute(const float* samples, int64_t n_samples, std::vector<float>& out) const;

  const KaldiFbankSettings& settings() const { return settings_; }
  int32_t fft_size() const { return fft_size_; }
  const std::vector<float>& filter_bank() const { return filter_bank_; }
  const std::vector<float>& window() const { return window_; }

 private:
  KaldiFbankSettings settings_;
  int32_t fft_size_ = 1;
  bool usable_ = false;
  std::vector<float> filter_bank_;
  std::vector<float> window_;
  // First and end bin of each band's non-zero weights; the sums skip the zeros.
  std::vector<std::pair<int32_t, int32_t>> spans_;
};

}  // namespace transcribe::blocks
