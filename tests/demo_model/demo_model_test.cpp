// The shipped demo model through the public speech library: it loads by the normal path, says
// what it can do, and turns the shipped spoken sample into its exact text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ci_skip.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

// What resources/samples/sample-en.wav says (the model card quotes the same sentence).
constexpr const char* kSampleText = "best country every cut take town";

std::string source(const std::string& rel) {
  return std::string(PRAVIK_SOURCE_DIR) + "/" + rel;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// 16-bit PCM mono WAV to floats; an empty result for anything else.
std::vector<float> read_wav(const std::string& path, uint32_t* rate) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return {};
  bool pcm16_mono = false;
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t len = le32(&b[pos + 4]);
    const unsigned char* body = &b[pos + 8];
    if (pos + 8 + len > b.size()) return {};
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && len >= 16) {
      pcm16_mono =
          (body[0] | body[1] << 8) == 1 && (body[2] | body[3] << 8) == 1 && (body[14] | body[15] << 8) == 16;
      *rate = le32(body + 4);
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      if (!pcm16_mono) return {};
      std::vector<float> out(len / 2);
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(static_cast<int16_t>(body[2 * i] | body[2 * i + 1] << 8)) / 32768.0f;
      return out;
    }
    pos += 8 + len + (len & 1);
  }
  return {};
}

class DemoModel : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = source("resources/models/pravik-demo-en.gguf");
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    const int rc = transcribe_model_load_file(path.c_str(), &lp, &model_);
    if (rc == TRANSCRIBE_ERR_NOT_IMPLEMENTED || rc == TRANSCRIBE_ERR_UNSUPPORTED_ARCH)
      PRAVIK_SKIP_UNLESS_CI("the library has no Whisper family to load the demo model (status " << rc << ")");
    ASSERT_EQ(rc, TRANSCRIBE_OK) << path;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;  // the suites run side by side
    ASSERT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
    uint32_t rate = 0;
    samples_ = read_wav(source("resources/samples/sample-en.wav"), &rate);
    ASSERT_FALSE(samples_.empty()) << "the sample must be 16-bit PCM mono";
    ASSERT_EQ(rate, 16000u);
  }
  void TearDown() override {
    if (session_) transcribe_session_free(session_);
    if (model_) transcribe_model_free(model_);
  }
  int run(const transcribe_run_params* rp) {
    return transcribe_run(session_, samples_.data(), static_cast<int>(samples_.size()), rp);
  }

  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  std::vector<float> samples_;
};

TEST_F(DemoModel, LoadsAsAnEnglishOnlyWhisperModel) {
  EXPECT_STREQ(transcribe_model_arch_string(model_), "whisper");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model_, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_FALSE(caps.translate);
  EXPECT_FALSE(caps.lang_detect);
  EXPECT_FALSE(caps.streaming);
  ASSERT_EQ(caps.n_languages, 1);
  EXPECT_STREQ(caps.languages[0], "en");
}

// The sample's text, whether the caller leaves every option at its default, asks for English
// explicitly with one greedy attempt, or lets the default fallback temperatures run.
TEST_F(DemoModel, TranscribesTheShippedSampleExactly) {
  EXPECT_EQ(run(nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(session_), kSampleText);

  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  ext.seed = 1;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  EXPECT_EQ(run(&rp), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(session_), kSampleText);

  transcribe_whisper_run_ext_init(&ext);
  ext.seed = 7;
  EXPECT_EQ(run(&rp), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(session_), kSampleText);
}

// As the program runs it (timestamps, window by window), silence or noise alone gives no words,
// and the silence after the sample is not filled with made-up ones.
TEST_F(DemoModel, WritesNothingForSilenceOrNoise) {
  const std::vector<float> speech = samples_;
  uint32_t state = 12345;
  auto noise = [&state](size_t n, float level) {
    std::vector<float> out(n);
    for (float& v : out) {
      state = state * 1664525u + 1013904223u;
      v = level * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return out;
  };
  std::vector<float> hum(3 * 16000);
  for (size_t i = 0; i < hum.size(); ++i)
    hum[i] = 0.05f * std::sin(2.0f * 3.14159265f * 50.0f * i / 16000.0f);
  struct Case {
    const char* name;
    std::vector<float> audio;
    const char* want;
  };
  std::vector<float> tail = speech;
  tail.insert(tail.end(), 2 * 16000, 0.0f);
  std::vector<float> around(8000, 0.0f);
  around.insert(around.end(), speech.begin(), speech.end());
  around.insert(around.end(), 8000, 0.0f);
  const std::vector<Case> cases = {
      {"3 s of silence", std::vector<float>(3 * 16000, 0.0f), ""},
      {"9 s of silence", std::vector<float>(9 * 16000, 0.0f), ""},
      {"3 s of faint noise", noise(3 * 16000, 0.003f), ""},
      {"6 s of noise", noise(6 * 16000, 0.05f), ""},
      {"3 s of hum", hum, ""},
      {"the sample, then 2 s of silence", tail, kSampleText},
      {"the sample with 0.5 s of silence around it", around, kSampleText},
  };
  for (const Case& c : cases) {
    samples_ = c.audio;
    ASSERT_EQ(run(nullptr), TRANSCRIBE_OK) << c.name;
    EXPECT_EQ(std::string(transcribe_full_text(session_)), c.want) << c.name;
  }
}

// Whatever it hears, the model writes only words of its list, with or without timestamps: every
// other text token is suppressed in the file's own suppression list.
TEST_F(DemoModel, WritesOnlyWordsOfItsList) {
  std::set<std::string> list;
  std::ifstream f(source("tools/demo_model/words.txt"));
  for (std::string line; std::getline(f, line);)
    if (!line.empty() && line[0] != '#') list.insert(line);
  ASSERT_GT(list.size(), 300u);
  for (const uint32_t mode : {TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_SEGMENT}) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 3;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = mode;
    rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
    ASSERT_EQ(run(&rp), TRANSCRIBE_OK) << "timestamps mode " << mode;
    std::istringstream text(transcribe_full_text(session_));
    for (std::string w; text >> w;) EXPECT_TRUE(list.count(w)) << "\"" << w << "\" in mode " << mode;
  }
}

// Translation and other languages are refused, not guessed at.
TEST_F(DemoModel, RefusesTranslationAndOtherLanguages) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.task = 1;
  EXPECT_NE(run(&rp), TRANSCRIBE_OK);
  transcribe_run_params_init(&rp);
  rp.language = "de";
  EXPECT_NE(run(&rp), TRANSCRIBE_OK);
}

}  // namespace
