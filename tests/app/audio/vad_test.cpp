// Voice-activity detection: the Silero model and the built-in detector on real speech and on
// silence, their frame checks, and the smoothing's onset, lead-in and hang-over.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "app/audio/vad/builtin.h"
#include "app/audio/vad/silero.h"
#include "app/audio/vad/smoothed.h"
#include "audio_test_support.h"
#include "support/ci_skip.h"

namespace pravik::audio::vad {
namespace {

// Frames of the fixture labelled by level: clearly speech (RMS above -30 dBFS) or clearly silence
// (below -60 dBFS); the rest is left out of the comparison.
struct Labelled {
  size_t speech_total = 0, speech_hit = 0, silence_total = 0, silence_hit = 0;
};

template <class Detector>
Labelled score(Detector& d, const std::vector<float>& audio, size_t frame) {
  Labelled l;
  for (size_t i = 0; i + frame <= audio.size(); i += frame) {
    std::span<const float> f(audio.data() + i, frame);
    auto v = d.is_voice(f);
    EXPECT_TRUE(v) << v.message();
    const double level = 20 * std::log10(audio::testing::rms(f.data(), frame) + 1e-9);
    if (level > -30) {
      ++l.speech_total;
      l.speech_hit += *v;
    } else if (level < -60) {
      ++l.silence_total;
      l.silence_hit += !*v;
    }
  }
  return l;
}

std::filesystem::path model() {
  return std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources/models/silero_vad_v4.onnx";
}

TEST(SileroVad, FindsSpeechInSpeechAndNoneInSilence) {
  if (!audio::testing::silero_model_present()) PRAVIK_SKIP_UNLESS_CI("run scripts/fetch-deps first");
  auto vad = SileroVad::load(model());
  ASSERT_TRUE(vad) << vad.message();
  auto speech = audio::testing::speech_16k();
  const size_t frame = (*vad)->frame_samples();
  EXPECT_TRUE(frame == 480 || frame == 512);
  auto l = score(**vad, speech, frame);
  ASSERT_GT(l.speech_total, 50u);
  ASSERT_GT(l.silence_total, 20u);  // the fixture's pause between its sentences
  EXPECT_GT(static_cast<double>(l.speech_hit) / l.speech_total, 0.8);
  // The model's memory carries a little past the end of speech into the pause.
  EXPECT_GT(static_cast<double>(l.silence_hit) / l.silence_total, 0.8);

  (*vad)->reset();
  std::vector<float> silence(frame, 0.0f);
  for (int i = 0; i < 50; ++i) {
    auto r = (*vad)->push_frame(silence);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->speech);
  }
}

TEST(SileroVad, RefusesWrongFramesAndMissingModels) {
  auto missing = SileroVad::load("/nonexistent/silero.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "Failed to create VAD: File at `/nonexistent/silero.onnx` does not exist");
  audio::testing::TempDir dir;
  std::ofstream(dir.path() / "bad.onnx") << "not a model";
  auto bad = SileroVad::load(dir.path() / "bad.onnx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message().rfind("Failed to create VAD: ", 0), 0u);
  if (!audio::testing::silero_model_present()) PRAVIK_SKIP_UNLESS_CI("run scripts/fetch-deps first");
  auto vad = SileroVad::load(model());
  ASSERT_TRUE(vad);
  const size_t frame = (*vad)->frame_samples();
  auto r = (*vad)->push_frame(std::vector<float>(frame - 1, 0.0f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "expected " + std::to_string(frame) + " samples, got " + std::to_string(frame - 1));
}

TEST(BuiltinVad, FindsSpeechInSpeechAndNoneInSilenceOrHiss) {
  BuiltinVad vad;
  auto speech = audio::testing::speech_16k();
  auto l = score(vad, speech, 256);
  EXPECT_GT(static_cast<double>(l.speech_hit) / l.speech_total, 0.8);
  EXPECT_GT(static_cast<double>(l.silence_hit) / l.silence_total, 0.9);

  vad.reset();
  uint32_t seed = 1;
  std::vector<float> hiss(256);
  size_t voiced = 0;
  for (int i = 0; i < 200; ++i) {
    for (auto& s : hiss) {
      seed = seed * 1664525u + 1013904223u;
      s = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
    }
    voiced += *vad.is_voice(hiss);
  }
  EXPECT_LT(voiced, 20u);  // steady hiss is learnt as the room within the first frames
}

TEST(BuiltinVad, ChecksFramesAndScoresClampedCopies) {
  BuiltinVad vad;
  auto short_frame = vad.push_frame(std::vector<float>(255, 0.0f));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.message(), "expected 256 samples, got 255");
  std::vector<float> nan_frame(256, 0.0f);
  nan_frame[3] = NAN;
  auto nan = vad.push_frame(nan_frame);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.message(), "Built-in VAD input contained a non-finite sample");

  // A loud frame is handed out exactly as given, not as the clamped copy the detector scored.
  auto speech = audio::testing::speech_16k();
  std::vector<float> loud;
  VadFrame last;
  for (size_t i = 16000; i + 256 <= speech.size(); i += 256) {
    std::vector<float> f(speech.begin() + static_cast<long>(i), speech.begin() + static_cast<long>(i + 256));
    for (auto& s : f) s *= 3.0f;
    auto r = vad.push_frame(f);
    ASSERT_TRUE(r);
    if (r->speech) {
      EXPECT_EQ(std::vector<float>(r->samples.begin(), r->samples.end()), f);
      return;
    }
  }
  FAIL() << "no voiced frame in the fixture";
}

// A raw detector that answers from a script, for the smoothing's arithmetic.
class Scripted final : public VoiceActivityDetector {
 public:
  std::deque<bool> answers;
  Result<VadFrame> push_frame(std::span<const float> f) override { return VadFrame::keep(f); }
  size_t frame_samples() const override { return 480; }
  Result<bool> is_voice(std::span<const float>) override {
    bool v = answers.front();
    answers.pop_front();
    return v;
  }
  void reset() override {}
};

struct Run {
  std::vector<size_t> kept;  // samples handed out per frame
};

Run feed(SmoothedVad& s, Scripted* inner, const std::vector<bool>& pattern) {
  Run r;
  for (bool v : pattern) inner->answers.push_back(v);
  std::vector<float> frame(480, 0.1f);
  for (size_t i = 0; i < pattern.size(); ++i) {
    auto out = s.push_frame(frame);
    EXPECT_TRUE(out);
    r.kept.push_back(out->speech ? out->samples.size() : 0);
  }
  return r;
}

TEST(SmoothedVad, OnsetLeadInAndHangOver) {
  auto inner_owned = std::make_unique<Scripted>();
  auto* inner = inner_owned.get();
  SmoothedVad s(std::move(inner_owned), 15, 15, 2);

  // Voiced, unvoiced, voiced: no onset.
  auto a = feed(s, inner, {true, false, true});
  EXPECT_EQ(a.kept, (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(s.onset_counter(), 1u);

  // The second consecutive voiced frame hands out all frames seen (here 4, fewer than 16).
  auto b = feed(s, inner, {true});
  EXPECT_EQ(b.kept, std::vector<size_t>{4 * 480});
  EXPECT_TRUE(s.in_speech());

  // 15 unvoiced frames still come back, the 16th ends the segment.
  auto c = feed(s, inner, std::vector<bool>(16, false));
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(c.kept[i], 480u) << i;
  EXPECT_EQ(c.kept[15], 0u);
  EXPECT_FALSE(s.in_speech());
  auto tail = s.withheld_tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->frames, 1u);
  EXPECT_EQ(tail->voiced, 0u);
  EXPECT_FALSE(tail->in_speech);

  // A new onset right away hands out 16 frames, 13 of them already handed out in the hang-over.
  auto d = feed(s, inner, {true, true});
  EXPECT_EQ(d.kept, (std::vector<size_t>{0, 16 * 480}));

  // A longer hang-over takes effect after reset.
  s.set_hangover_frames(55);
  s.reset();
  auto e = feed(s, inner, {true, true});
  EXPECT_EQ(e.kept[1], 2u * 480u);
  auto f = feed(s, inner, std::vector<bool>(56, false));
  EXPECT_EQ(f.kept[54], 480u);
  EXPECT_EQ(f.kept[55], 0u);
}

TEST(FramesForMs, RoundsUpAndRefusesZero) {
  EXPECT_EQ(*frames_for_ms(450, 480), 15u);
  EXPECT_EQ(*frames_for_ms(60, 480), 2u);
  EXPECT_EQ(*frames_for_ms(1650, 480), 55u);
  EXPECT_EQ(*frames_for_ms(450, 256), 29u);
  EXPECT_EQ(*frames_for_ms(60, 256), 4u);
  EXPECT_EQ(*frames_for_ms(1650, 256), 104u);
  auto zero = frames_for_ms(450, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.message(), "VAD frame size must be non-zero");
}

}  // namespace
}  // namespace pravik::audio::vad
