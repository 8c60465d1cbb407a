// The log-mel filter-bank front end of the families whose graphs take features (GigaAM, SenseVoice):
// a plain pipeline (exact-size FFT, energies clamped to [1e-9, 1e9]) and a pre-emphasis pipeline
// (integer-scaled samples, power-of-two FFT, energy floor 1e-10), chosen by the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pravik::onnx {

struct FbankConfig {
  std::optional<float> f_max;
  std::optional<float> preemphasis;
  std::size_t n_mels = 80;
  std::size_t frame_length = 400;
  std::size_t hop = 160;
  std::uint32_t sample_rate = 16000;
  float f_min = 0;
  bool hann = true;
  bool snip_edges = false;
  bool normalized = true;
};

// Row-major [rows, cols].
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<float> data;
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

Matrix compute_fbank(std::span<const float> samples, const FbankConfig& config);
std::vector<float> make_window(bool hann, std::size_t length);
Matrix mel_filterbank(std::size_t n_mels, std::size_t fft_size, float sample_rate, float f_min, float f_max);

}  // namespace pravik::onnx
