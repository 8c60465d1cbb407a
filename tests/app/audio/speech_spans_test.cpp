// Speech found in a whole file: the shipped sample sentence with digital silence before and after it
// is found where it is, by both detectors, with dictation's lead-in, and nothing is found in
// silence; joined speech maps its moments back to the file's.
#include "app/audio/speech_spans.h"

#include <gtest/gtest.h>

#include "app/audio/vad/builtin.h"
#include "app/audio/vad/silero.h"
#include "audio_test_support.h"
#include "support/ci_skip.h"

namespace pravik::audio {
namespace {

constexpr std::size_t kRate = 16000;

std::vector<float> sample_sentence() {
  int rate = 0;
  auto s =
      testing::read_wav(std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources/samples/sample-en.wav", &rate);
  EXPECT_EQ(rate, int(kRate));
  return s;
}

// Where the sample's sound starts and ends (above -50 dBFS over 10 ms).
std::pair<std::size_t, std::size_t> sound_bounds(const std::vector<float>& x) {
  std::size_t first = x.size(), last = 0;
  for (std::size_t i = 0; i + 160 <= x.size(); i += 160) {
    if (20 * std::log10(testing::rms(x.data() + i, 160) + 1e-9) > -50) {
      first = std::min(first, i);
      last = i + 160;
    }
  }
  return {first, last};
}

TEST(SpeechSpans, TheSentenceIsFoundWhereItIsInsideLongSilence) {
  const auto sentence = sample_sentence();
  ASSERT_FALSE(sentence.empty());
  const auto [first, last] = sound_bounds(sentence);
  const std::size_t before = 3 * kRate + kRate / 2, after = 2 * kRate;
  std::vector<float> file(before, 0.f);
  file.insert(file.end(), sentence.begin(), sentence.end());
  file.resize(file.size() + after, 0.f);

  struct Detector {
    const char* name;
    std::unique_ptr<vad::VoiceActivityDetector> (*make)();
  };
  std::vector<Detector> detectors = {
      {"built-in", [] { return std::unique_ptr<vad::VoiceActivityDetector>(new vad::BuiltinVad()); }}};
  if (testing::silero_model_present())
    detectors.push_back({"Silero", [] { return make_speech_detector(true); }});
  else
    PRAVIK_SKIP_UNLESS_CI("run scripts/fetch-deps first for the Silero half");
  for (const auto& d : detectors) {
    SCOPED_TRACE(d.name);
    auto spans = find_speech_spans(file, d.make());
    ASSERT_TRUE(spans) << spans.message();
    ASSERT_FALSE(spans->empty());
    // The speech starts with dictation's 450 ms lead-in and ends after its hang-over, a frame or
    // two either way; the silence around it is left out.
    const double start = double(spans->front().from) / kRate, end = double(spans->back().to) / kRate;
    const double spoken = double(before + first) / kRate, ended = double(before + last) / kRate;
    EXPECT_GT(start, 2.5) << "3.5 s of silence is not speech";
    EXPECT_LE(start, spoken - 0.2) << "the first word keeps its lead-in";
    EXPECT_GE(end, ended) << "the last word is kept whole";
    EXPECT_LT(end, double(file.size()) / kRate - 0.5) << "the silence after it is left out";
    for (std::size_t i = 1; i < spans->size(); ++i) EXPECT_GT((*spans)[i].from, (*spans)[i - 1].to);
  }
  auto silence = find_speech_spans(std::vector<float>(5 * kRate, 0.f), make_speech_detector(false));
  ASSERT_TRUE(silence);
  EXPECT_TRUE(silence->empty()) << "digital silence holds no speech";
}

TEST(SpeechSpans, JoinedSpeechTakesItsMomentsBackToTheFile) {
  std::vector<float> file(10 * kRate);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = float(i);
  auto joined = join_speech(file, {{kRate, 2 * kRate}, {5 * kRate, 7 * kRate}, {9 * kRate, 20 * kRate}});
  ASSERT_EQ(joined.samples.size(), std::size_t(4 * kRate)) << "a span past the end stops at the end";
  EXPECT_EQ(joined.samples[kRate], float(5 * kRate)) << "the second span follows the first";
  const struct {
    std::uint64_t joined, file;
  } cases[] = {{0, 1000}, {999, 1999}, {1000, 5000}, {2999, 6999}, {3000, 9000}, {4500, 10500}};
  for (const auto& c : cases) EXPECT_EQ(joined.file_ms(c.joined), c.file) << c.joined;
  EXPECT_TRUE(join_speech(file, {}).samples.empty());
}

}  // namespace
}  // namespace pravik::audio
