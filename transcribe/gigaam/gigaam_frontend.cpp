// The GigaAM log-mel front end: whole frames at a fixed stride (no centring, no padding), the
// model's own window at the start of each FFT buffer, the power spectrum, one filter-bank product
// for the whole utterance and a natural log clamped to [1e-9, 1e9]. Frames are spread over worker
// threads, each taking every W-th frame.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <kissfft.hh>
#include <optional>
#include <thread>
#include <vector>

#include "base/tracked_threads.h"
#include "blocks/host_gemm.h"
#include "core/threads.h"
#include "gigaam.h"

namespace transcribe::gigaam {

namespace {

constexpr float kLogFloor = 1e-9f;
constexpr float kLogCeiling = 1e9f;

}  // namespace

void LogMel::init(const Hparams& hp, const Weights& w) {
  n_fft = hp.fe.n_fft;
  n_bins = hp.fe.n_fft / 2 + 1;
  n_mels = hp.fe.num_mels;
  win_length = hp.fe.win_length;
  hop_length = hp.fe.hop_length;
  window.assign(static_cast<size_t>(std::max(0, win_length)), 0.0f);
  mel_filterbank.assign(static_cast<size_t>(n_bins) * static_cast<size_t>(std::max(0, n_mels)), 0.0f);
  if (w.window != nullptr) ggml_backend_tensor_get(w.window, window.data(), 0, window.size() * sizeof(float));
  if (w.mel_filterbank != nullptr)
    ggml_backend_tensor_get(w.mel_filterbank, mel_filterbank.data(), 0,
                            mel_filterbank.size() * sizeof(float));
}

int LogMel::compute(const float* samples, int64_t n_samples, std::vector<float>& features, int32_t& n_frames,
                    int n_threads) const {
  if (samples == nullptr || win_length < 1 || hop_length < 1 || n_fft < win_length || n_samples < win_length)
    return 1;
  const int64_t frames64 = (n_samples - win_length) / hop_length + 1;
  if (frames64 > INT32_MAX) return 1;
  const int32_t frames = static_cast<int32_t>(frames64);
  n_frames = frames;
  const size_t nb = static_cast<size_t>(n_bins), nf = static_cast<size_t>(frames);
  features.assign(static_cast<size_t>(n_mels) * nf, 0.0f);
  std::vector<float> power(nf * nb);

  int workers = n_threads > 0 ? n_threads : resolve_n_threads(8);
  workers = std::max(1, std::min(workers, frames));
  const auto work = [&](int k) {
    kissfft<double> fft(static_cast<size_t>(n_fft), false);
    std::vector<std::complex<double>> in(static_cast<size_t>(n_fft)), out(static_cast<size_t>(n_fft));
    for (int32_t f = k; f < frames; f += workers) {
      const float* src = samples + static_cast<int64_t>(f) * hop_length;
      std::fill(in.begin(), in.end(), std::complex<double>(0.0, 0.0));
      for (int32_t j = 0; j < win_length; ++j)
        in[static_cast<size_t>(j)] = static_cast<double>(src[j] * window[static_cast<size_t>(j)]);
      fft.transform(in.data(), out.data());
      float* row = power.data() + static_cast<size_t>(f) * nb;
      for (size_t b = 0; b < nb; ++b) {
        const float re = static_cast<float>(out[b].real()), im = static_cast<float>(out[b].imag());
        row[b] = re * re + im * im;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  int started = 1;
  for (; started < workers; ++started) {
    std::optional<std::thread> t =
        pravik::try_start_thread("the GigaAM front end", [&work, started] { work(started); });
    if (!t) break;  // a task or memory limit: this thread takes the shares that got no thread of their own
    threads.push_back(std::move(*t));
  }
  work(0);
  for (int k = started; k < workers; ++k) work(k);
  for (auto& t : threads) t.join();

  blocks::host_sgemm_nt(n_mels, frames, n_bins, 1.0f, mel_filterbank.data(), power.data(), 0.0f,
                        features.data());
  for (float& v : features) v = std::log(std::min(std::max(v, kLogFloor), kLogCeiling));
  return 0;
}

}  // namespace transcribe::gigaam
