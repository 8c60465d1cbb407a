// The seven families end to end over the test models that tools/onnx_models writes: each loads,
// turns the test recording into its known text, stays usable after a failed call, and refuses a
// missing, damaged or mismatched folder with its load error. Also the filter bank against NumPy.
#include "onnx/family.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "onnx/features/mel.h"
#include "onnx/gigaam/gigaam.h"
#include "onnx/sensevoice/sensevoice.h"
#include "support/reference_files.h"
#include "support/task_limit.h"
#include "support/temp_dir.h"

using namespace pravik::onnx;
namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(PRAVIK_BINARY_DIR) / "onnx_models";

using reference_files::read_f32;

const std::vector<float>& speech() {
  static const std::vector<float> s = read_f32(kModels / "fbank_input.f32");
  return s;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Log lines of one target prefix, for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    id_ = pravik::log::add_sink([](pravik::log::Level, std::string_view) { return true; },
                                [this](const pravik::log::Record& r) {
                                  std::lock_guard lock(m_);
                                  lines_.push_back(std::string(r.target) + ": " + std::string(r.message));
                                });
  }
  ~LogCapture() { pravik::log::remove_sink(id_); }
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  int id_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

struct Family {
  OnnxFamily family;
  const char* folder;
  const char* text;
};

const Family kFamilies[] = {
    {OnnxFamily::Parakeet, "parakeet", "hello world. how are you?"},
    {OnnxFamily::GigaAM, "gigaam", "hello world it's"},
    {OnnxFamily::SenseVoice, "sense_voice", "good morning it's late"},
    {OnnxFamily::Canary, "canary", "the quick fox<"},
    {OnnxFamily::Cohere, "cohere", "h\xC3\xA9llo there"},
    {OnnxFamily::Cohere, "cohere_alt", "h\xC3\xA9llo there"},
    {OnnxFamily::Moonshine, "moonshine", "Hello, caf\xC3\xA9"},
    {OnnxFamily::MoonshineStreaming, "moonshine_streaming", "streaming works"},
};

}  // namespace

TEST(OnnxFamilies, EachTestModelGivesItsTextTwiceFromOneLoad) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.folder);
    auto engine = load_onnx_model(f.family, kModels / f.folder);
    ASSERT_TRUE(engine.ok()) << engine.error().display();
    for (int run = 0; run < 2; ++run) {
      auto r = (*engine)->transcribe(speech(), {});
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->text, f.text);
      EXPECT_EQ(r->segments.has_value(), f.family == OnnxFamily::Parakeet);
    }
  }
}

TEST(OnnxFamilies, ParakeetSentencesAreShiftedByThePadding) {
  auto engine = load_onnx_model(OnnxFamily::Parakeet, kModels / "parakeet");
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  auto r = (*engine)->transcribe(speech(), {});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->segments);
  ASSERT_EQ(r->segments->size(), 2u);
  const auto& s = *r->segments;
  EXPECT_EQ(s[0].text, "hello world.");
  EXPECT_NEAR(s[0].start, 0.07, 1e-4);
  EXPECT_NEAR(s[0].end, 0.39, 1e-4);
  EXPECT_EQ(s[1].text, "how are you?");
  EXPECT_NEAR(s[1].start, 0.39, 1e-4);
  EXPECT_NEAR(s[1].end, 0.68, 1e-4);
  // Audio too short for one encoder frame after the padding still decodes, to nothing.
  auto empty = (*engine)->transcribe({}, {});
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_EQ(empty->text, "");
}

TEST(OnnxFamilies, LanguageAndTranslationReachThePrompt) {
  auto canary = load_onnx_model(OnnxFamily::Canary, kModels / "canary");
  ASSERT_TRUE(canary.ok()) << canary.error().display();
  struct Case {
    std::optional<std::string> lang;
    bool translate;
    std::string text;
  };
  for (const Case& c : {Case{"de", false, "der fox"}, Case{"de", true, "the quick fox<"},
                        Case{"auto", false, "the quick fox<"}}) {
    auto r = (*canary)->transcribe(speech(), {c.lang, c.translate});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->text, c.text) << c.lang.value_or("none") << " " << c.translate;
  }
  auto fr = (*canary)->transcribe(speech(), {"fr", false});
  ASSERT_FALSE(fr.ok());
  EXPECT_EQ(fr.error().display(), "config error: Prompt token not found in vocabulary: <|fr|>");
  // The model stays usable after the failed call.
  auto again = (*canary)->transcribe(speech(), {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->text, "the quick fox<");

  auto sv = load_onnx_model(OnnxFamily::SenseVoice, kModels / "sense_voice");
  ASSERT_TRUE(sv.ok());
  for (auto lang : {"zh-Hant", "fr", "en", "ko"}) {
    auto r = (*sv)->transcribe(speech(), {std::string(lang), false});
    ASSERT_TRUE(r.ok()) << lang << ": " << r.error().display();
    EXPECT_EQ(r->text, "good morning it's late");
  }
}

TEST(OnnxFamilies, MoonshineRefusesRecordingsOutsideItsLimitsAndStaysUsable) {
  auto m = load_onnx_model(OnnxFamily::Moonshine, kModels / "moonshine");
  ASSERT_TRUE(m.ok()) << m.error().display();
  std::vector<float> short_audio(1599, 0.f);
  auto r = (*m)->transcribe(short_audio, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "inference error: Audio duration must be between 0.1s and 64s, got 0.10s");
  std::vector<float> shortest(1600, 0.f);
  auto one = (*m)->transcribe(shortest, {});
  ASSERT_TRUE(one.ok()) << one.error().display();
  EXPECT_EQ(one->text, "Hello");  // 0.1 s allows one token
  auto ok = (*m)->transcribe(speech(), {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->text, "Hello, caf\xC3\xA9");
}

TEST(OnnxFamilies, StreamingMoonshineHandlesEmptyAndTinyRecordings) {
  auto m = load_onnx_model(OnnxFamily::MoonshineStreaming, kModels / "moonshine_streaming");
  ASSERT_TRUE(m.ok()) << m.error().display();
  auto empty = (*m)->transcribe({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "");
  std::vector<float> tiny(300, 0.f);  // no feature frame at all
  auto none = (*m)->transcribe(tiny, {});
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_EQ(none->text, "");
}

TEST(OnnxSessions, UnsupportedAcceleratorsWarnAndStillRunOnCpu) {
  struct Case {
    ZodAccelerator a;
    const char* warning;
  };
  for (Case c :
       {Case{ZodAccelerator::Rocm, "Accelerator set to ROCm but"},
        Case{ZodAccelerator::Cuda, "Accelerator set to CUDA but"}, Case{ZodAccelerator::CoreMl, nullptr}}) {
    LogCapture logs;
    set_zod_accelerator(c.a);
    auto m = load_onnx_model(OnnxFamily::GigaAM, kModels / "gigaam");
    set_zod_accelerator(ZodAccelerator::Auto);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(logs.count("Accelerator set to"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u);
    }
    EXPECT_EQ(logs.count("falling back to CPU"), c.warning ? 1u : 0u);
  }
}

TEST(OnnxSessions, PlainFileIsUsedWhenTheInt8VariantIsMissing) {
  pravik::testing::TempDir dir("onnx-fallback");
  fs::copy(kModels / "gigaam", dir.path() / "m", fs::copy_options::recursive);
  fs::rename(dir.path() / "m" / "model.int8.onnx", dir.path() / "m" / "model.onnx");
  LogCapture logs;
  auto m = load_onnx_model(OnnxFamily::GigaAM, dir.path() / "m");
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(logs.count("int8 model not found at"), 1u);
  EXPECT_EQ(logs.count("falling back to model.onnx"), 1u);
}

namespace {

// The threads of this process that ONNX Runtime had made through the program's thread maker.
int runtime_threads() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    n += std::getline(comm, name) && name == "onnx-compute";
  }
  return n;
}

}  // namespace

// A session's threads are made through the program's thread maker; where the system refuses them
// (a limit on tasks, the test's own thread counted) the model still loads with a message and runs on
// one thread, its text unchanged, instead of the runtime ending the process.
TEST(OnnxSessionsUnderALimit, ARefusedThreadGivesAMessageAndOneThread) {
  struct Case {
    int tasks;
  };
  int wanted = -1;  // how many the runtime makes with room for all
  for (const Case c : {Case{256}, Case{1}, Case{3}}) {
    std::string why;
    auto limit = pravik::testing::TaskLimit::make(c.tasks, why);
    if (!limit) {
      if (std::getenv("CI")) FAIL() << "CI must be able to set a task limit: " << why;
      GTEST_SKIP() << why;
    }
    const int status = limit->run_in_child([&] {
      LogCapture logs;
      auto m = load_onnx_model(OnnxFamily::GigaAM, kModels / "gigaam");
      if (!m.ok()) return 2;
      auto r = (*m)->transcribe(speech(), {});
      if (!r.ok() || r->text != "hello world it's") return 3;
      const bool refused = logs.count("the model runs on one thread") > 0;
      if (c.tasks == 256) return refused ? 4 : 10 + std::min(runtime_threads(), 100);
      if (refused != (c.tasks - 1 < wanted)) return 5;
      return runtime_threads() == 0 || !refused ? 0 : 6;
    });
    if (c.tasks == 256) {
      ASSERT_GE(status, 10) << "with room for every thread: 2: no load, 3: wrong text, 4: refused";
      wanted = status - 10;
      if (wanted == 0) GTEST_SKIP() << "the runtime makes no threads of its own on this machine";
      continue;
    }
    EXPECT_EQ(status, 0) << "limit " << c.tasks << " (" << wanted << " wanted): 2: no load, 3: wrong text, "
                         << "5: the refusal was not said, 6: threads kept after it, 134: it aborted";
  }
}

// A good folder, one change, and the error the load must give (a part of its text).
TEST(OnnxSessions, DamagedFoldersGiveTheirLoadErrors) {
  struct Case {
    const char* name;
    OnnxFamily family;
    const char* folder;
    std::function<void(const fs::path&)> damage;
    std::string expected;
  };
  auto remove = [](const char* f) { return [f](const fs::path& d) { fs::remove(d / f); }; };
  auto put = [](const char* f, std::string text) {
    return [f, text](const fs::path& d) { write_file(d / f, text); };
  };
  auto swap_in = [](const char* f, const char* from) {
    return [f, from](const fs::path& d) {
      fs::copy_file(kModels / from, d / f, fs::copy_options::overwrite_existing);
    };
  };
  const Case cases[] = {
      {"parakeet without vocab.txt", OnnxFamily::Parakeet, "parakeet", remove("vocab.txt"), "vocab.txt"},
      {"parakeet vocabulary without <blk>", OnnxFamily::Parakeet, "parakeet", put("vocab.txt", "a 0\nb 1\n"),
       "Missing <blk> token in vocabulary"},
      {"parakeet encoder cut short", OnnxFamily::Parakeet, "parakeet",
       put("encoder-model.onnx", "\x08\x07garbage"), "inference error: "},
      {"parakeet encoder missing", OnnxFamily::Parakeet, "parakeet", remove("encoder-model.onnx"),
       "does not exist"},
      {"parakeet joint of another model", OnnxFamily::Parakeet, "parakeet",
       swap_in("decoder_joint-model.int8.onnx", "gigaam/model.int8.onnx"), "Missing input: encoder_outputs"},
      {"parakeet vocabulary larger than the joint", OnnxFamily::Parakeet, "parakeet",
       put("vocab.txt", "<blk> 8\nz 40\n"), "fewer than the 41 tokens"},
      {"gigaam without its graph", OnnxFamily::GigaAM, "gigaam", remove("model.int8.onnx"),
       "model not found: "},
      {"gigaam without vocab.txt", OnnxFamily::GigaAM, "gigaam", remove("vocab.txt"), "vocab.txt"},
      {"gigaam vocabulary larger than the graph", OnnxFamily::GigaAM, "gigaam",
       put("vocab.txt", "a 0\nb 20\n"), "fewer than the 21"},
      {"gigaam graph that is an empty file", OnnxFamily::GigaAM, "gigaam", put("model.int8.onnx", ""),
       "inference error: "},
      {"sense voice without tokens.txt", OnnxFamily::SenseVoice, "sense_voice", remove("tokens.txt"),
       "tokens.txt"},
      {"sense voice graph of another model", OnnxFamily::SenseVoice, "sense_voice",
       swap_in("model.int8.onnx", "gigaam/model.int8.onnx"), "Missing required metadata key: vocab_size"},
      {"sense voice with short statistics", OnnxFamily::SenseVoice, "sense_voice",
       swap_in("model.int8.onnx", "damaged/sense_voice_short_stats.onnx"), "neg_mean and inv_stddev hold 3"},
      {"sense voice with a zero frame shift", OnnxFamily::SenseVoice, "sense_voice",
       swap_in("model.int8.onnx", "damaged/sense_voice_zero_shift.onnx"), "Invalid LFR settings"},
      {"canary vocabulary line without a space", OnnxFamily::Canary, "canary",
       put("vocab.txt", "<|endoftext|> 3\nbroken\n"), "Invalid vocab line 2: missing space separator"},
      {"canary vocabulary without the end token", OnnxFamily::Canary, "canary", put("vocab.txt", "a 1\n"),
       "Vocabulary missing required <|endoftext|> token"},
      {"canary decoder of another model", OnnxFamily::Canary, "canary",
       swap_in("decoder-model.int8.onnx", "moonshine/encoder_model.onnx"), "Missing input: input_ids"},
      {"cohere without an encoder", OnnxFamily::Cohere, "cohere", remove("cohere-encoder.int8.onnx"),
       "cohere-encoder.int4.onnx"},
      {"cohere vocabulary larger than the decoder", OnnxFamily::Cohere, "cohere",
       put("tokens.txt", "a 0\nb 90\n"), "fewer than the 91"},
      {"moonshine without tokenizer.json", OnnxFamily::Moonshine, "moonshine", remove("tokenizer.json"),
       "tokenizer.json"},
      {"moonshine with broken tokenizer.json", OnnxFamily::Moonshine, "moonshine",
       put("tokenizer.json", "{\"model\": [}"), "config error: "},
      {"moonshine tokenizer without a vocabulary", OnnxFamily::Moonshine, "moonshine",
       put("tokenizer.json", "{\"model\": {}}"), "No vocabulary found in tokenizer.json"},
      {"moonshine decoder of another model", OnnxFamily::Moonshine, "moonshine",
       swap_in("decoder_model_merged.onnx", "moonshine/encoder_model.onnx"), "Missing input: input_ids"},
      {"streaming with depth 0", OnnxFamily::MoonshineStreaming, "moonshine_streaming",
       put("streaming_config.json", "{\"depth\": 0, \"decoder_dim\": 4, \"vocab_size\": 12}"),
       "Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"},
      {"streaming without its adapter", OnnxFamily::MoonshineStreaming, "moonshine_streaming",
       remove("adapter.onnx"), "adapter.zod"},
      {"streaming with an empty tokenizer.bin", OnnxFamily::MoonshineStreaming, "moonshine_streaming",
       put("tokenizer.bin", ""), "No tokens found in tokenizer.bin"},
      {"streaming without its config", OnnxFamily::MoonshineStreaming, "moonshine_streaming",
       remove("streaming_config.json"), "streaming_config.json"},
      {"streaming decoder of another graph", OnnxFamily::MoonshineStreaming, "moonshine_streaming",
       swap_in("decoder_kv.onnx", "moonshine_streaming/encoder.onnx"), "Missing input: token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pravik::testing::TempDir dir("onnx-damaged");
    const fs::path folder = dir.path() / "m";
    fs::copy(kModels / c.folder, folder, fs::copy_options::recursive);
    c.damage(folder);
    auto m = load_onnx_model(c.family, folder);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().display().find(c.expected), std::string::npos) << m.error().display();
  }
}

TEST(FilterBank, AgreesWithTheNumpyReference) {
  const std::vector<float>& x = speech();
  struct Case {
    const char* file;
    FbankConfig config;
  };
  for (const Case& c :
       {Case{"fbank_plain.f32", gigaam_features()}, Case{"fbank_preemph.f32", sensevoice_features(false)}}) {
    SCOPED_TRACE(c.file);
    const std::vector<float> want = read_f32(kModels / c.file);
    Matrix got = compute_fbank(x, c.config);
    ASSERT_EQ(got.data.size(), want.size());
    ASSERT_GT(got.rows, 100u);
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      worst = std::max(worst, double(std::fabs(got.data[i] - want[i])));
    // Log energies; single-precision FFTs against double-precision NumPy.
    EXPECT_LT(worst, 2e-3);
  }
}
