// The typed GGUF readers on a file written with the tensor engine's GGUF writer: probing results,
// required and defaulted readers with their messages, and the capability and language tables.
#include "core/gguf_meta.h"

#include <gtest/gtest.h>

#include "core/model.h"
#include "gguf.h"
#include "support/ci_skip.h"
#include "test_family.h"

using namespace transcribe;

namespace {

struct GgufMetaTest : ::testing::Test {
  ModelFile file;
  void SetUp() override {
    if (!testfam::engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
    const std::string path = testfam::temp_dir("gguf-meta") + "/m.gguf";
    testfam::GgufSpec spec;
    spec.languages = {"en", "fr"};
    spec.pairs = {"fr>en"};
    ASSERT_TRUE(testfam::write_gguf(path, spec, [](gguf_context* g) {
      gguf_set_val_u32(g, "k.u32", 0xFFFFFFFEu);
      gguf_set_val_i32(g, "k.i32", -7);
      gguf_set_val_f32(g, "k.f32", 0.25f);
      gguf_set_val_bool(g, "k.bool", true);
      gguf_set_val_str(g, "k.str", "text");
      const int32_t ints[3] = {1, -2, 3};
      gguf_set_arr_data(g, "k.ints", GGUF_TYPE_INT32, ints, 3);
      gguf_set_val_bool(g, "stt.capability.translate", true);
      gguf_set_val_u32(g, "stt.capability.lang_detect", 1);  // wrong type
    }));
    ASSERT_EQ(open_model_gguf(file, path.c_str()), 0);
  }
};

}  // namespace

TEST_F(GgufMetaTest, OpenReadsArchitectureVariantAndStringKeys) {
  EXPECT_EQ(file.architecture, "testfam");
  EXPECT_EQ(file.variant, "");
  EXPECT_EQ(file.metadata.at("k.str"), "text");
  EXPECT_EQ(file.metadata.at("general.name"), "test model");
  EXPECT_EQ(file.metadata.count("k.u32"), 0u) << "only string values are kept";
}

TEST_F(GgufMetaTest, ProbingReaders) {
  const gguf_context* g = file.gguf;
  int32_t i = 0;
  uint32_t u = 0;
  float f = 0;
  std::string s;
  EXPECT_EQ(gguf_get_int(g, "k.u32", i), KV_READ);
  EXPECT_EQ(static_cast<uint32_t>(i), 0xFFFFFFFEu) << "same bits";
  EXPECT_EQ(gguf_get_u32(g, "k.i32", u), KV_WRONG_TYPE);
  EXPECT_EQ(gguf_get_f32(g, "k.f32", f), KV_READ);
  EXPECT_FLOAT_EQ(f, 0.25f);
  EXPECT_EQ(gguf_get_string(g, "k.u32", s), KV_WRONG_TYPE);
  EXPECT_EQ(gguf_get_string(g, "absent", s), KV_ABSENT);
  std::vector<int32_t> ints = {9};
  EXPECT_EQ(gguf_get_i32_array(g, "k.ints", ints), KV_READ);
  EXPECT_EQ(ints, (std::vector<int32_t>{1, -2, 3}));
  std::vector<std::string> strs = {"kept"};
  EXPECT_EQ(gguf_get_string_array(g, "k.ints", strs), KV_WRONG_TYPE);
  EXPECT_EQ(strs, (std::vector<std::string>{"kept"}));
}

TEST_F(GgufMetaTest, RequiredAndOptionalReadersWithMessages) {
  const gguf_context* g = file.gguf;
  uint32_t u = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(gguf_require_u32(g, "missing.key", "whisper", u), 4);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(gguf_require_u32(g, "k.i32", "whisper", u), 4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("whisper: required KV \"missing.key\" missing or wrong type"), std::string::npos) << err;
  EXPECT_NE(err.find("whisper: required KV \"k.i32\" missing or wrong type"), std::string::npos) << err;

  bool b = false;
  EXPECT_EQ(gguf_opt_bool(g, "absent", "whisper", true, b), 0);
  EXPECT_TRUE(b);
  testing::internal::CaptureStderr();
  EXPECT_EQ(gguf_opt_bool(g, "k.u32", "whisper", true, b), 4);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("whisper: optional KV \"k.u32\" has wrong type"), std::string::npos) << err;
  int32_t i = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(gguf_opt_i32(g, "k.u32", "fam", 1, i), 4) << "INT32 only";
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(gguf_opt_i32(g, "k.i32", "fam", 1, i), 0);
  EXPECT_EQ(i, -7);
  std::string s;
  EXPECT_EQ(gguf_opt_string(g, "absent", "fam", "dflt", s), 0);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(gguf_require_string(g, "k.str", "fam", s), 0);
  EXPECT_EQ(s, "text");
  float f = 0;
  EXPECT_EQ(gguf_require_f32(g, "k.f32", "fam", f), 0);
}

TEST_F(GgufMetaTest, HparamReaderKeepsTheFirstFailureAndSkipsTheRest) {
  HparamReader ok(file.gguf, "fam");
  int32_t big = 0, kept = 42, opt_big = 0;
  float f = 0;
  std::string s;
  bool flag = false;
  ok.u32("k.u32", big);
  ok.opt_u32("absent", kept);
  ok.opt_u32("k.u32", opt_big);
  ok.f32("k.f32", f);
  ok.str("k.str", s);
  ok.flag("absent", true, flag);
  ok.then([] { return 0; });
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(big, -1) << "beyond int32 reads as -1";
  EXPECT_EQ(kept, 42) << "an absent optional key keeps the value";
  EXPECT_EQ(opt_big, -1);
  EXPECT_FLOAT_EQ(f, 0.25f);
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(flag);

  HparamReader r(file.gguf, "fam");
  int32_t skipped = 7;
  float later = 1.0f;
  bool ran = false;
  testing::internal::CaptureStderr();
  r.opt_u32("k.str", kept);
  r.u32("missing.key", skipped);
  r.f32("k.f32", later);
  r.then([&] {
    ran = true;
    return 0;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_NE(err.find("fam: \"k.str\" has wrong type"), std::string::npos) << err;
  EXPECT_EQ(err.find("missing.key"), std::string::npos) << "only the first failure is logged: " << err;
  EXPECT_EQ(skipped, 7);
  EXPECT_FLOAT_EQ(later, 1.0f);
  EXPECT_FALSE(ran);
}

TEST_F(GgufMetaTest, CapabilityFlagsStopAtTheFirstWrongType) {
  transcribe_capabilities caps{};
  caps.streaming = true;  // the family's default survives the early stop
  EXPECT_EQ(read_capability_flags(file.gguf, caps), 4);
  EXPECT_TRUE(caps.translate) << "flags read before stay set";
  EXPECT_FALSE(caps.lang_detect);
  EXPECT_TRUE(caps.streaming);
  EXPECT_EQ(read_capability_flags(nullptr, caps), 1);
}

TEST_F(GgufMetaTest, LanguageTables) {
  transcribe_model model;
  set_translation_targets(model, {"family-default"});
  ASSERT_EQ(read_language_tables(file.gguf, model), 0);
  ASSERT_EQ(model.capabilities.n_languages, 2);
  EXPECT_STREQ(model.capabilities.languages[1], "fr");
  EXPECT_EQ(model.translation_targets, (std::vector<std::string>{"family-default"}))
      << "absent list left alone";
  EXPECT_EQ(model.translation_pairs, (std::vector<std::string>{"fr>en"}));
  EXPECT_EQ(read_language_tables(nullptr, model), 1);
}

TEST(GgufOpen, MissingAndNullPaths) {
  ModelFile f;
  EXPECT_EQ(open_model_gguf(f, nullptr), 1);
  EXPECT_EQ(open_model_gguf(f, "/nonexistent/file.gguf"), 3);
}
