// The GGUF head reader against real files written by the test writer, well-formed and damaged.
#include "app/models/gguf_meta.h"

#include "test_support.h"

namespace pravik::testing {
namespace {

using models::gguf_read_metadata;

class GgufMetaTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("gguf"); }
  void TearDown() override { fs::remove_all(dir_); }
  models::GgufMetadata read(const std::string& bytes) {
    auto p = dir_ / "m.gguf";
    write_file(p, bytes);
    return gguf_read_metadata(p);
  }
  static bool empty(const models::GgufMetadata& m) {
    return !m.name && !m.architecture && !m.variant && !m.languages && !m.streaming && !m.translate &&
           !m.lang_detect && !m.unknown_architecture;
  }
  fs::path dir_;
};

TEST_F(GgufMetaTest, ReadsTheWantedKeysAndSkipsTheRest) {
  auto m = read(GgufWriter()
                    .u32("general.alignment", 32)
                    .str("general.name", "Tiny Whisper")
                    .ints("tokenizer.ids", {1, 2, 3})
                    .str("general.architecture", "whisper")
                    .str("stt.variant", "tiny")
                    .strings("general.languages", {"en", "de"})
                    .u8("stt.capability.streaming", 1)
                    .boolean("stt.capability.translate", false)
                    .i32("stt.capability.lang_detect", 7)
                    .bytes());
  EXPECT_EQ(m.name, "Tiny Whisper");
  EXPECT_EQ(m.architecture, "whisper");
  EXPECT_EQ(m.variant, "tiny");
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(m.streaming, true);
  EXPECT_EQ(m.translate, false);
  EXPECT_EQ(m.lang_detect, true);
  EXPECT_EQ(m.unknown_architecture, false);
}

TEST_F(GgufMetaTest, BooleanRuleAcceptsOnlySomeTypes) {
  struct Case {
    GgufWriter w;
    std::optional<bool> expected;
  };
  std::vector<Case> cases;
  cases.push_back({GgufWriter().u8("stt.capability.streaming", 1), true});
  cases.push_back({GgufWriter().u32("stt.capability.streaming", 0), false});
  cases.push_back({GgufWriter().f32("stt.capability.streaming", 1.0f), std::nullopt});
  cases.push_back({GgufWriter().u16("stt.capability.streaming", 1), std::nullopt});
  cases.push_back({GgufWriter().u64("stt.capability.streaming", 1), std::nullopt});
  for (auto& c : cases) EXPECT_EQ(read(c.w.bytes()).streaming, c.expected);
}

TEST_F(GgufMetaTest, ArchitectureKnownUnknownOrMissing) {
  EXPECT_EQ(read(GgufWriter().str("general.architecture", "whisper").bytes()).unknown_architecture, false);
  auto llama = read(GgufWriter().str("general.architecture", "llama").bytes());
  EXPECT_EQ(llama.unknown_architecture, true);
  EXPECT_EQ(llama.architecture, "llama");
  auto none = read(GgufWriter().str("general.name", "x").bytes());
  EXPECT_EQ(none.unknown_architecture, true);
  EXPECT_FALSE(none.architecture);
}

TEST_F(GgufMetaTest, EveryKnownArchitectureNameAndNearMisses) {
  for (const char* name : {"moss",
                           "cohere",
                           "canary",
                           "gigaam",
                           "medasr",
                           "whisper",
                           "voxtral",
                           "granite",
                           "parakeet",
                           "qwen3_asr",
                           "moonshine",
                           "cohere_asr",
                           "sensevoice",
                           "sortformer",
                           "canary_qwen",
                           "granite_nar",
                           "funasr_nano",
                           "granite_speech",
                           "voxtral_realtime",
                           "granite_speech_nar",
                           "moonshine_streaming"})
    EXPECT_EQ(models::is_known_architecture(name), true) << name;
  for (const char* name : {"", "Whisper", "whisper ", "granite_speech_na", "testfam"})
    EXPECT_EQ(models::is_known_architecture(name), false) << name;
}

TEST_F(GgufMetaTest, LanguagesMustBeStrings) {
  auto ints = read(GgufWriter().ints("general.languages", {5}).bytes());
  EXPECT_FALSE(ints.languages);
  EXPECT_EQ(ints.unknown_architecture, true);  // the read itself succeeded
  std::vector<std::string> many(5000, "en");
  EXPECT_TRUE(empty(read(GgufWriter().strings("general.languages", many).bytes())));
}

TEST_F(GgufMetaTest, MetadataPastTheFirstReadIsReadAgainWithALargerBuffer) {
  std::vector<std::string> vocab(20000, "token-piece");
  auto m =
      read(GgufWriter().strings("tokenizer.vocab", vocab).str("general.architecture", "parakeet").bytes());
  EXPECT_EQ(m.architecture, "parakeet");
}

TEST_F(GgufMetaTest, DamagedFilesGiveTheEmptyResult) {
  std::vector<std::string> huge(1700000, "0123456789");  // ~ 30 MiB of metadata
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not gguf", "GGML" + GgufWriter().bytes().substr(4)},
      {"version 1", GgufWriter(1).str("general.name", "x").bytes()},
      {"short", GgufWriter().str("general.name", "x").bytes(5)},
      {"truncated", GgufWriter().str("general.name", "abcdef").bytes().substr(0, 30)},
      {"nested array", GgufWriter().nested("unwanted.key").str("general.architecture", "whisper").bytes()},
      {"unknown type", GgufWriter().raw_type("x", 13).bytes()},
      {"too many entries", GgufWriter().bytes(1000001)},
      {"beyond 16 MiB", GgufWriter().strings("tokenizer.vocab", huge).str("general.name", "x").bytes()},
      {"empty file", ""},
  };
  for (const auto& [what, bytes] : cases) EXPECT_TRUE(empty(read(bytes))) << what;
  EXPECT_TRUE(empty(gguf_read_metadata(dir_ / "missing.gguf")));
}

TEST(CapitalizeWord, UsesTheFullUnicodeMapping) {
  EXPECT_EQ(models::capitalize_word("model"), "Model");
  EXPECT_EQ(models::capitalize_word("\xC3\x9F"
                                    "er"),
            "SSer");                                                             // sharp s
  EXPECT_EQ(models::capitalize_word("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // é
  EXPECT_EQ(models::capitalize_word("q8"), "Q8");
  EXPECT_EQ(models::capitalize_word("8bit"), "8bit");
  EXPECT_FALSE(models::capitalize_word(""));
}

}  // namespace
}  // namespace pravik::testing
