// The Kaldi filter-bank front end against a float64 numpy model on speech, and its framing,
// stacking and floor rules.
#include "blocks/kaldi_fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace transcribe::blocks {
namespace {

const std::string kFixtures = std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/blocks/";

KaldiFbankSettings speech_settings() {
  KaldiFbankSettings s;
  s.num_mels = 80;
  s.lfr_m = 7;
  s.lfr_n = 6;
  s.out_width = 560;
  s.apply_cmvn = true;
  for (int k = 0; k < 560; ++k) {
    s.cmvn_shift.push_back(static_cast<float>(-0.01 * (k % 37)));
    s.cmvn_scale.push_back(static_cast<float>(1.0 + 0.001 * (k % 53)));
  }
  return s;
}

TEST(KaldiFbank, MatchesReferenceOnSpeech) {
  std::ifstream in(kFixtures + "mel/speech.f32", std::ios::binary);
  std::vector<float> x(9600);
  in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * 4));
  std::ifstream gin(kFixtures + "fbank/speech_lfr7x6.fbank", std::ios::binary);
  int32_t rows = 0, width = 0;
  gin.read(reinterpret_cast<char*>(&rows), 4);
  gin.read(reinterpret_cast<char*>(&width), 4);
  std::vector<float> want(static_cast<size_t>(rows) * static_cast<size_t>(width));
  gin.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * 4));

  KaldiFbank fb(speech_settings());
  std::vector<float> out;
  ASSERT_EQ(fb.compute(x.data(), 9600, out), rows);
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // The pipeline runs in float where the reference front end does; log energies of about 10
    // to 25 keep a few float roundings.
    ASSERT_NEAR(out[i], want[i], 2e-3) << "row " << i / 560 << " value " << i % 560;
  }
}

TEST(KaldiFbank, FrameCountsAndShortInput) {
  KaldiFbankSettings s;
  KaldiFbank fb(s);
  std::vector<float> x(2000, 0.1f);
  std::vector<float> out{1.0f};
  EXPECT_EQ(fb.compute(x.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fb.compute(nullptr, 2000, out), 0);
  EXPECT_EQ(fb.compute(x.data(), 400, out), 1);
  EXPECT_EQ(out.size(), 80u);
  s.frame_shift = 0;  // one frame, not a division by zero
  EXPECT_EQ(KaldiFbank(s).compute(x.data(), 2000, out), 1);
}

TEST(KaldiFbank, TransformSizeIsTheNextPowerOfTwo) {
  const std::pair<int32_t, int32_t> cases[] = {{400, 512}, {512, 512}, {513, 1024}, {1, 1}, {200, 256}};
  for (auto [frame, fft] : cases) {
    KaldiFbankSettings s;
    s.frame_length = frame;
    EXPECT_EQ(KaldiFbank(s).fft_size(), fft) << frame;
  }
}

TEST(KaldiFbank, LowFrameRateStackingRepeatsEdgeFrames) {
  // Each frame's features are made distinct by a tone whose level grows frame by frame.
  KaldiFbankSettings s;
  s.num_mels = 4;
  s.frame_length = 400;
  s.frame_shift = 400;
  s.lfr_m = 7;
  s.lfr_n = 6;
  s.out_width = 28;
  const int T = 13;
  std::vector<float> x(static_cast<size_t>(T * 400));
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.01f * static_cast<float>(i / 400 + 1) * std::sin(0.3f * static_cast<float>(i));
  KaldiFbank fb(s);
  std::vector<float> out;
  ASSERT_EQ(fb.compute(x.data(), static_cast<int64_t>(x.size()), out), 3);
  KaldiFbankSettings single = s;
  single.lfr_m = 1;
  single.lfr_n = 1;
  single.out_width = 4;
  std::vector<float> frames;
  ASSERT_EQ(KaldiFbank(single).compute(x.data(), static_cast<int64_t>(x.size()), frames), T);
  const int row0[7] = {0, 0, 0, 0, 1, 2, 3};
  for (int j = 0; j < 7; ++j)
    for (int m = 0; m < 4; ++m)
      EXPECT_EQ(out[static_cast<size_t>(j * 4 + m)], frames[static_cast<size_t>(row0[j] * 4 + m)]);
  // Row 2 is centred on frame 12 and repeats the last frame on the right.
  for (int j = 0; j < 7; ++j) {
    const int f = std::min(12 + j - 3, T - 1);
    for (int m = 0; m < 4; ++m)
      EXPECT_EQ(out[static_cast<size_t>(2 * 28 + j * 4 + m)], frames[static_cast<size_t>(f * 4 + m)]);
  }
}

TEST(KaldiFbank, UpscalingAndTheSilenceFloor) {
  KaldiFbankSettings s;
  std::vector<float> x(800);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.9f * std::sin(0.2f * static_cast<float>(i));
  std::vector<float> up, plain;
  ASSERT_EQ(KaldiFbank(s).compute(x.data(), 800, up), 3);
  s.upscale_samples = false;
  ASSERT_EQ(KaldiFbank(s).compute(x.data(), 800, plain), 3);
  // Bands with energy well above the floor differ by 2 ln 32768.
  EXPECT_NEAR(up[20] - plain[20], 2.0 * std::log(32768.0), 1e-3);
  std::vector<float> silence(800, 0.0f), out;
  ASSERT_EQ(KaldiFbank(s).compute(silence.data(), 800, out), 3);
  for (float v : out) EXPECT_NEAR(v, std::log(1.1920929e-7f), 1e-5);
}

TEST(KaldiFbank, SettingsItCannotUseGiveNoFeatures) {
  KaldiFbankSettings s;
  s.apply_cmvn = true;  // without the vectors
  std::vector<float> x(4000, 0.1f), out;
  EXPECT_EQ(KaldiFbank(s).compute(x.data(), 4000, out), 0);
  KaldiFbankSettings narrow;
  narrow.lfr_m = 2;  // out_width 80 < 160
  EXPECT_EQ(KaldiFbank(narrow).compute(x.data(), 4000, out), 0);
}

}  // namespace
}  // namespace transcribe::blocks
