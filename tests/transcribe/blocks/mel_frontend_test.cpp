// The log-mel front end against golden features from a float64 numpy model of it, on speech and on
// signals that stress the edges (silence, a click, a clipped tone), plus its framing rules and
// failure cases.
#include "blocks/mel_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/reference_files.h"
#include "support/task_limit.h"

namespace transcribe::blocks {
namespace {

const std::string kFixtures = std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/blocks/mel/";

// A committed fixture: a missing one fails the test instead of reading as empty.
std::vector<float> read_f32(const std::string& path) {
  EXPECT_TRUE(std::ifstream(path).good()) << path;
  return reference_files::read_f32(path);
}

struct Golden {
  int32_t mels = 0, frames = 0;
  std::vector<float> values;
};

Golden read_golden(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  Golden g;
  in.read(reinterpret_cast<char*>(&g.mels), 4);
  in.read(reinterpret_cast<char*>(&g.frames), 4);
  g.values.resize(static_cast<size_t>(g.mels) * static_cast<size_t>(g.frames));
  in.read(reinterpret_cast<char*>(g.values.data()),
          static_cast<std::streamsize>(g.values.size() * sizeof(float)));
  return g;
}

// The same configurations as tools/frontend/make_mel_golden.py.
MelFrontendConfig named_config(const std::string& name) {
  MelFrontendConfig c;
  if (name == "whisper") {
    c.num_mels = 80;
    c.n_fft = 400;
    c.win_length = 400;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
  } else if (name == "constant") {
    c.num_mels = 64;
    c.pad_mode = "constant";
    c.window = "hann_periodic";
    c.f_min = 20.0f;
    c.f_max = 7600.0f;
  } else if (name == "nopad_clamp") {
    c.num_mels = 80;
    c.win_length = 320;
    c.pre_emphasis = 0.0f;
    c.pad_mode = "none";
    c.normalize = "none";
    c.log_clamp_min = 1e-5f;
    c.window_values = read_f32(kFixtures + "hamming320.f32");
  } else if (name == "global_ceil") {
    c.num_mels = 96;
    c.win_length = 512;
    c.hop_length = 128;
    c.pre_emphasis = 0.0f;
    c.normalize = "global";
    c.ceil_frames = true;
  } else if (name == "table_bank") {
    c.num_mels = 40;
    c.n_fft = 400;
    c.win_length = 300;
    c.hop_length = 100;
    c.normalize = "none";
    c.mel_filterbank = read_f32(kFixtures + "bank40x201.f32");
  }
  return c;
}

struct GoldenCase {
  const char* signal;
  const char* config;
};

class MelGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MelGolden, MatchesReferenceWithin1e4) {
  const GoldenCase& gc = GetParam();
  const std::vector<float> x = read_f32(kFixtures + gc.signal + ".f32");
  const Golden want = read_golden(kFixtures + std::string(gc.signal) + "_" + gc.config + ".mel");
  MelFrontend fe(named_config(gc.config));
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), out, mels, frames, 3), 0);
  ASSERT_EQ(mels, want.mels);
  ASSERT_EQ(frames, want.frames);
  double worst = 0.0;
  size_t worst_at = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out[i])) << i;
    const double d = std::fabs(static_cast<double>(out[i]) - want.values[i]);
    if (d > worst) worst = d, worst_at = i;
  }
  EXPECT_LE(worst, 1e-4) << "band " << worst_at / static_cast<size_t>(frames) << " frame "
                         << worst_at % static_cast<size_t>(frames);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, MelGolden,
    ::testing::Values(GoldenCase{"speech", "default"}, GoldenCase{"speech", "whisper"},
                      GoldenCase{"speech", "constant"}, GoldenCase{"speech", "nopad_clamp"},
                      GoldenCase{"speech", "global_ceil"}, GoldenCase{"speech", "table_bank"},
                      GoldenCase{"silence", "default"}, GoldenCase{"silence", "whisper"},
                      GoldenCase{"silence", "nopad_clamp"}, GoldenCase{"click", "default"},
                      GoldenCase{"click", "whisper"}, GoldenCase{"click", "nopad_clamp"},
                      GoldenCase{"clipped", "default"}, GoldenCase{"clipped", "whisper"},
                      GoldenCase{"clipped", "nopad_clamp"}, GoldenCase{"clipped", "global_ceil"},
                      GoldenCase{"click", "table_bank"}),
    [](const auto& test_info) { return std::string(test_info.param.signal) + "_" + test_info.param.config; });

struct FrameCase {
  const char* what;
  MelFrontendConfig config;
  int64_t n;
  int status;
  int32_t frames;
};

MelFrontendConfig with(void (*edit)(MelFrontendConfig&)) {
  MelFrontendConfig c;
  edit(c);
  return c;
}

TEST(MelFrontend, FramingRulesAndShortInputs) {
  const FrameCase cases[] = {
      {"reflection needs n_fft/2 + 1 samples", MelFrontendConfig{}, 256, 1, 0},
      {"257 samples give two frames", MelFrontendConfig{}, 257, 0, 2},
      {"no padding, exactly one window", with([](MelFrontendConfig& c) { c.pad_mode = "none"; }), 400, 0, 1},
      {"no padding, shorter than a window", with([](MelFrontendConfig& c) { c.pad_mode = "none"; }), 399, 1,
       0},
      {"centred framing needs two frames", with([](MelFrontendConfig& c) { c.pad_mode = "constant"; }), 159,
       1, 0},
      {"constant padding takes short inputs", with([](MelFrontendConfig& c) { c.pad_mode = "constant"; }),
       160, 0, 2},
      {"30 s per feature keeps every frame", MelFrontendConfig{}, 480000, 0, 3001},
      {"30 s per utterance drops the last frame",
       with([](MelFrontendConfig& c) { c.normalize = "per_utterance"; }), 480000, 0, 3000},
      {"ceil framing", with([](MelFrontendConfig& c) { c.ceil_frames = true; }), 1600, 0, 10},
      {"per utterance needs two frames", with([](MelFrontendConfig& c) {
         c.pad_mode = "none";
         c.normalize = "per_utterance";
       }),
       400, 1, 0},
  };
  for (const FrameCase& fc : cases) {
    SCOPED_TRACE(fc.what);
    MelFrontend fe(fc.config);
    std::vector<float> x(static_cast<size_t>(fc.n), 0.25f);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    std::vector<float> out{42.0f};
    int32_t mels = -7, frames = -7;
    ASSERT_EQ(fe.compute(x.data(), fc.n, out, mels, frames, 0), fc.status);
    if (fc.status == 0) {
      EXPECT_EQ(frames, fc.frames);
      EXPECT_EQ(mels, fc.config.num_mels);
      EXPECT_EQ(out.size(), static_cast<size_t>(mels) * static_cast<size_t>(frames));
    } else {
      // A failure leaves every output as it was.
      EXPECT_EQ(out, std::vector<float>{42.0f});
      EXPECT_EQ(mels, -7);
      EXPECT_EQ(frames, -7);
    }
  }
}

TEST(MelFrontend, NullSamplesAndUnusableConfigAreInvalidArguments) {
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  EXPECT_EQ(MelFrontend(MelFrontendConfig{}).compute(nullptr, 1000, out, mels, frames, 1), 1);
  std::vector<float> x(4000, 0.1f);
  const auto bad = {with([](MelFrontendConfig& c) { c.n_fft = 511; }),
                    with([](MelFrontendConfig& c) { c.hop_length = 0; }),
                    with([](MelFrontendConfig& c) { c.win_length = 600; }),
                    with([](MelFrontendConfig& c) { c.num_mels = 0; }),
                    with([](MelFrontendConfig& c) { c.mel_filterbank.assign(10, 1.0f); })};
  for (const MelFrontendConfig& c : bad) {
    MelFrontend fe(c);
    EXPECT_EQ(fe.compute(x.data(), 4000, out, mels, frames, 1), 1);
  }
}

TEST(MelFrontend, NoNormalisationZeroesColumnsPastTheSignal) {
  std::vector<float> x(1600);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
  for (bool ceil : {false, true}) {
    MelFrontendConfig c;
    c.normalize = "none";
    c.ceil_frames = ceil;
    MelFrontend fe(c);
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(x.data(), 1600, out, mels, frames, 2), 0);
    ASSERT_EQ(frames, ceil ? 10 : 11);
    for (int32_t m = 0; m < mels; ++m) {
      EXPECT_NE(out[static_cast<size_t>(m * frames + 9)], 0.0f);
      if (!ceil) {
        EXPECT_EQ(out[static_cast<size_t>(m * frames + 10)], 0.0f);
      }
    }
  }
}

TEST(MelFrontend, ConstantPaddingLeavesLastColumnOutOfTheStatistics) {
  std::vector<float> x(3200);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.4f * std::sin(0.02f * static_cast<float>(i * i % 977));
  MelFrontendConfig c;
  c.pad_mode = "constant";
  MelFrontend fe(c);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(fe.compute(x.data(), 3200, out, mels, frames, 1), 0);
  for (int32_t m = 0; m < mels; ++m) {
    double sum = 0.0;
    for (int32_t t = 0; t + 1 < frames; ++t) sum += out[static_cast<size_t>(m * frames + t)];
    EXPECT_EQ(out[static_cast<size_t>(m * frames + frames - 1)], 0.0f);
    EXPECT_NEAR(sum / (frames - 1), 0.0, 1e-4) << "band " << m;
  }
}

TEST(MelFrontend, ZeroEnergyFloorsOfTheTwoLogs) {
  std::vector<float> silence(1600, 0.0f);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  MelFrontendConfig natural;
  natural.normalize = "none";
  ASSERT_EQ(MelFrontend(natural).compute(silence.data(), 1600, out, mels, frames, 1), 0);
  EXPECT_NEAR(out[0], std::log(0x1p-24), 1e-5);  // about -16.64
  MelFrontendConfig log10;
  log10.normalize = "global";
  log10.global_log_mel_max = -10.0f;
  ASSERT_EQ(MelFrontend(log10).compute(silence.data(), 1600, out, mels, frames, 1), 0);
  EXPECT_NEAR(out[0], (-10.0 + 4.0) / 4.0, 1e-6);
}

TEST(MelFrontend, OneCountedFrameGivesZerosNotNaN) {
  MelFrontendConfig c;
  c.pad_mode = "none";
  MelFrontend fe(c);
  std::vector<float> x(400, 0.3f);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(fe.compute(x.data(), 400, out, mels, frames, 1), 0);
  ASSERT_EQ(frames, 1);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(MelFrontend, WindowChoices) {
  MelFrontendConfig c;
  c.window = "hann";
  const MelFrontend symmetric(c);
  const std::vector<double>& w = symmetric.window();
  // Symmetric window of 400 centred in 512: zero outside [56, 456), both ends 0, peak 1 at 255.5.
  EXPECT_EQ(w[55], 0.0);
  EXPECT_NEAR(w[56], 0.0, 1e-12);
  EXPECT_NEAR(w[455], 0.0, 1e-12);
  EXPECT_NEAR(w[56 + 133], 0.5 - 0.5 * std::cos(2.0 * M_PI * 133 / 399.0), 1e-12);
  c.window = "hann_periodic";
  const MelFrontend periodic(c);
  const std::vector<double>& p = periodic.window();
  EXPECT_NEAR(p[56 + 200], 1.0, 1e-12);
  EXPECT_GT(p[455], 0.0);
}

TEST(MelFrontend, ThreadCountDoesNotChangeTheResult) {
  const std::vector<float> x = read_f32(kFixtures + "speech.f32");
  for (const char* name : {"default", "whisper"}) {
    MelFrontend fe(named_config(name));
    std::vector<float> one, many, dflt;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), one, mels, frames, 1), 0);
    ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), many, mels, frames, 7), 0);
    ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), dflt, mels, frames, 0), 0);
    EXPECT_EQ(one, many) << name;
    EXPECT_EQ(one, dflt) << name;
  }
}

// The signal a frame reads, built the way the framing describes it: the padding, pre-emphasis
// and the mirror that leaves out the edge sample.
std::vector<double> padded_reference(const MelFrontendConfig& c, const std::vector<float>& x) {
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<double> y(x.begin(), x.end());
  if (c.pre_emphasis != 0.0f)
    for (int64_t i = n - 1; i > 0; --i)
      y[static_cast<size_t>(i)] = static_cast<double>(x[static_cast<size_t>(i)]) -
                                  static_cast<double>(c.pre_emphasis) * x[static_cast<size_t>(i - 1)];
  std::vector<double> p;
  if (c.pad_mode == "none") {
    p = y;
    p.resize(y.size() + static_cast<size_t>(c.n_fft - c.win_length), 0.0);
    return p;
  }
  const int64_t half = c.n_fft / 2;
  for (int64_t i = 0; i < half; ++i)
    p.push_back(c.pad_mode == "constant" ? 0.0 : y[static_cast<size_t>(half - i)]);
  p.insert(p.end(), y.begin(), y.end());
  for (int64_t j = 0; j < half; ++j)
    p.push_back(c.pad_mode == "constant" ? 0.0 : y[static_cast<size_t>(n - 2 - j)]);
  return p;
}

// Frames that see only zeros all get one column, the one a frame of zeros computes to; a frame that
// sees any sound through its window, however near the padding or the window's edge, is computed.
// One click in silence, at the edges, near a frame boundary and in the middle, with every padding,
// with and without pre-emphasis (which spreads the click to the next sample), and with a flat
// window, so that whether a frame sees the click is only a question of where it lies.
TEST(MelFrontend, OnlyFramesThatSeeNothingButZerosShareTheSilentColumn) {
  constexpr int64_t kSamples = 4000;
  for (const char* pad : {"reflect", "constant", "none"}) {
    for (float emphasis : {0.0f, 0.97f}) {
      MelFrontendConfig c;
      c.pad_mode = pad;
      c.pre_emphasis = emphasis;
      c.normalize = "none";
      c.window_values.assign(static_cast<size_t>(c.win_length), 1.0f);
      const MelFrontend fe(c);
      std::vector<float> silence(static_cast<size_t>(kSamples), 0.0f), quiet;
      int32_t mels = 0, frames = 0;
      ASSERT_EQ(fe.compute(silence.data(), kSamples, quiet, mels, frames, 1, MelLayout::frame_major), 0);
      const std::vector<float> silent_column(quiet.begin(), quiet.begin() + mels);
      for (int64_t at :
           {int64_t{0}, int64_t{1}, int64_t{159}, int64_t{160}, int64_t{2047}, kSamples - 2, kSamples - 1}) {
        std::vector<float> x = silence;
        x[static_cast<size_t>(at)] = 0.5f;
        std::vector<float> out;
        ASSERT_EQ(fe.compute(x.data(), kSamples, out, mels, frames, 3, MelLayout::frame_major), 0);
        const std::vector<double> p = padded_reference(c, x);
        // "none" normalisation zeroes the columns past the samples' end; those say nothing here.
        const int32_t checked = c.pad_mode == "none" ? frames : frames - 1;
        for (int32_t t = 0; t < checked; ++t) {
          bool sees = false;
          for (int32_t i = 0; i < c.n_fft; ++i)
            sees |= p[static_cast<size_t>(t) * 160 + static_cast<size_t>(i)] *
                        fe.window()[static_cast<size_t>(i)] !=
                    0.0;
          const std::vector<float> column(out.begin() + t * mels, out.begin() + (t + 1) * mels);
          EXPECT_EQ(column == silent_column, !sees)
              << pad << " pre-emphasis " << emphasis << ", click at " << at << ", frame " << t;
        }
      }
    }
  }
}

// Frame after frame holds exactly the values of band after band, for every normalisation, and an
// output vector that held another matrix before (as a session's does) is simply overwritten.
TEST(MelFrontend, FrameMajorLayoutHoldsTheSameValues) {
  const std::vector<float> speech = read_f32(kFixtures + "speech.f32");
  // The speech, then as much silence again, as a short utterance padded to its window is.
  std::vector<float> x = speech;
  x.resize(2 * speech.size(), 0.0f);
  std::vector<float> by_frame(12345, 7.0f);
  for (const char* normalize : {"per_utterance", "global", "none", "per_feature"}) {
    for (const char* pad : {"reflect", "constant"}) {
      MelFrontendConfig c = named_config("whisper");
      c.normalize = normalize;
      c.pad_mode = pad;
      const MelFrontend fe(c);
      std::vector<float> by_band;
      int32_t mels = 0, frames = 0, mels2 = 0, frames2 = 0;
      ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), by_band, mels, frames, 2), 0);
      ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), by_frame, mels2, frames2, 2,
                           MelLayout::frame_major),
                0);
      ASSERT_EQ(mels2, mels);
      ASSERT_EQ(frames2, frames);
      ASSERT_EQ(by_frame.size(), by_band.size()) << normalize << " " << pad;
      size_t differ = 0;
      for (int32_t m = 0; m < mels; ++m)
        for (int32_t t = 0; t < frames; ++t)
          differ += std::memcmp(&by_band[static_cast<size_t>(m) * frames + t],
                                &by_frame[static_cast<size_t>(t) * mels + m], sizeof(float)) != 0;
      EXPECT_EQ(differ, 0u) << normalize << " " << pad;
    }
  }
}

// Workers the system refuses (a task limit) run on the caller's thread: the features are the same.
TEST(MelFrontend, RefusedWorkerThreadsLeaveTheResultAlike) {
  std::string why;
  // The child process alone, so every worker thread is refused.
  auto limit = pravik::testing::TaskLimit::make(1, why);
  if (!limit) {
    if (std::getenv("CI")) FAIL() << "CI must be able to set a task limit: " << why;
    GTEST_SKIP() << why;
  }
  const std::vector<float> x = read_f32(kFixtures + "speech.f32");
  const MelFrontend fe(named_config("whisper"));
  std::vector<float> one;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), one, mels, frames, 1), 0);
  const int status = limit->run_in_child([&] {
    std::vector<float> many;
    int32_t m = 0, f = 0;
    if (fe.compute(x.data(), static_cast<int64_t>(x.size()), many, m, f, 7) != 0) return 1;
    return many == one ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: the computation failed, 2: other features, 127: it threw";
}

}  // namespace
}  // namespace transcribe::blocks
