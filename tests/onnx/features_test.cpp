// The filter-bank front end: windows, the mel filter bank, frame counts and the floors of both
// pipelines. Agreement with the NumPy reference is checked in the model tests.
#include <gtest/gtest.h>

#include <cmath>

#include "onnx/features/lfr.h"
#include "onnx/features/mel.h"
#include "onnx/gigaam/gigaam.h"
#include "onnx/sensevoice/sensevoice.h"

using namespace pravik::onnx;

TEST(Window, HannIsPeriodicAndHammingSymmetric) {
  auto hann = make_window(true, 4);
  ASSERT_EQ(hann.size(), 4u);
  EXPECT_NEAR(hann[0], 0.f, 1e-6);
  EXPECT_NEAR(hann[1], 0.5f, 1e-6);
  EXPECT_NEAR(hann[2], 1.f, 1e-6);
  EXPECT_NEAR(hann[3], 0.5f, 1e-6);
  auto ham = make_window(false, 3);
  EXPECT_NEAR(ham[0], 0.08f, 1e-6);
  EXPECT_NEAR(ham[1], 1.f, 1e-6);
  EXPECT_NEAR(ham[2], 0.08f, 1e-6);
}

TEST(FilterBank, PeaksAtOneAndIsZeroAtAndOutsideItsEdges) {
  auto fb = mel_filterbank(3, 32, 8000.f, 0.f, 3000.f);
  ASSERT_EQ(fb.rows, 3u);
  ASSERT_EQ(fb.cols, 17u);
  for (std::size_t m = 0; m < fb.rows; ++m)
    for (std::size_t k = 0; k < fb.cols; ++k) {
      EXPECT_GE(fb.at(m, k), 0.f);
      EXPECT_LE(fb.at(m, k), 1.f + 1e-6f);
    }
  EXPECT_EQ(fb.at(0, 0), 0.f);   // at the left edge of the first filter
  EXPECT_EQ(fb.at(2, 13), 0.f);  // beyond the right edge of the last (bin 12)
  EXPECT_EQ(fb.at(2, 16), 0.f);
  // f_max = hz(2 * mel(1000)) puts the one filter's centre at 1000 Hz: bin 1000 of a 16000-point
  // transform at 16 kHz.
  const float mel1000 = 1127.f * std::log(1.f + 1000.f / 700.f);
  auto one = mel_filterbank(1, 16000, 16000.f, 0.f, 700.f * (std::exp(2 * mel1000 / 1127.f) - 1.f));
  EXPECT_NEAR(one.at(0, 1000), 1.f, 1e-3);
  EXPECT_LT(one.at(0, 990), one.at(0, 1000));
}

TEST(Fbank, GigaamFrameCounts) {
  const FbankConfig c = gigaam_features();
  struct Case {
    std::size_t samples, frames;
  };
  for (Case k : {Case{319, 0}, Case{320, 1}, Case{16000, 99}}) {
    std::vector<float> x(k.samples, 0.1f);
    auto f = compute_fbank(x, c);
    EXPECT_EQ(f.rows, k.frames) << k.samples;
    EXPECT_EQ(f.cols, 64u);
  }
}

TEST(Fbank, SilenceHitsEachPipelinesFloor) {
  std::vector<float> zeros(800, 0.f);
  auto plain = compute_fbank(zeros, gigaam_features());
  ASSERT_GT(plain.rows, 0u);
  for (float v : plain.data) EXPECT_NEAR(v, std::log(1e-9f), 1e-4);
  FbankConfig pre = sensevoice_features(false);
  pre.snip_edges = false;
  std::vector<float> z161(161, 0.f);
  auto f = compute_fbank(z161, pre);
  EXPECT_EQ(f.rows, 2u);  // ceil(161 / 160), the second frame zero-padded
  for (float v : f.data) EXPECT_NEAR(v, std::log(1e-10f), 1e-4);
}

TEST(LowFrameRate, StacksWindowsWithoutPadding) {
  Matrix f;
  f.rows = 100;
  f.cols = 80;
  f.data.resize(8000);
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = float(i / 80);
  auto s = apply_lfr(f, 7, 6);
  EXPECT_EQ(s.rows, 16u);
  EXPECT_EQ(s.cols, 560u);
  EXPECT_EQ(s.data[1 * 560 + 0], 6.f);
  EXPECT_EQ(s.data[1 * 560 + 559], 12.f);
  Matrix few;
  few.rows = 6;
  few.cols = 80;
  few.data.resize(480);
  EXPECT_EQ(apply_lfr(few, 7, 6).rows, 0u);
}
