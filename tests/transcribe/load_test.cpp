// Model loading through the C interface: the refusal table for bad arguments and bad files (GGUF
// and legacy), and full loads of files the tests write, through the tests' own family.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/gguf_meta.h"
#include "core/registry.h"
#include "gguf.h"
#include "support/ci_skip.h"
#include "test_family.h"
#include "transcribe.h"
#include "whisper/legacy_whisper.h"

using namespace transcribe;
using namespace transcribe::testfam;

namespace {

struct LoadTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    register_for_tests();
    dir = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { unregister_for_tests(); }
  std::string path(const std::string& name) { return dir + "/" + name; }

  // Loads and expects a failure status with a message on standard error (empty: any or none).
  void expect_refused(const std::string& file, int status, const std::string& message,
                      const transcribe_model_load_params* params = nullptr) {
    transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
    testing::internal::CaptureStderr();
    const int rc = transcribe_model_load_file(file.c_str(), params, &model);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, status) << file << "\n" << err;
    EXPECT_EQ(model, nullptr) << file;
    if (!message.empty()) {
      EXPECT_NE(err.find(message), std::string::npos) << "wanted: " << message << "\ngot: " << err;
    }
    transcribe_model_free(model == reinterpret_cast<transcribe_model*>(0x1) ? nullptr : model);
  }
};

std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t keep) {
  bytes.resize(std::min(keep, bytes.size()));
  return bytes;
}

}  // namespace

TEST_F(LoadTest, ArgumentsAreCheckedFirst) {
  EXPECT_EQ(transcribe_model_load_file("x", nullptr, nullptr), 1);
  transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), 1);
  EXPECT_EQ(model, nullptr);
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  p.struct_size = 23;
  expect_refused(path("absent.gguf"), 14, "", &p);
  transcribe_model_load_params_init(&p);
  p.backend = 7;
  expect_refused(path("absent.gguf"), 1, "transcribe_model_load_file: invalid backend request 7", &p);
  expect_refused(path("absent.gguf"), 3, "");
}

TEST_F(LoadTest, BadFilesGiveLoadErrorsWithTheirMessages) {
  LegacySpec good;
  const std::vector<uint8_t> legacy = legacy_bytes(good);
  LegacySpec s;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int status;
    const char* message;
  } cases[] = {
      {"empty.bin", {}, 4, "transcribe_model_load_file: short read on file magic for "},
      {"three.bin", {'l', 'm', 'g'}, 4, "short read on file magic"},
      {"garbage.gguf", std::vector<uint8_t>(64, 0x55), 4, ""},
      {"reversed-magic.bin", {'g', 'g', 'm', 'l', 0, 0, 0, 0}, 4, ""},  // not the legacy magic: read as GGUF
      {"hparams.bin", truncated(legacy, 20), 4, "whisper-bin: short read on hparams"},
      {"filters.bin", truncated(legacy, 60 + 100), 4,
       "whisper-bin: short read on mel filterbank (16080 floats)"},
      {"vocab.bin", truncated(legacy, 56 + 80 * 201 * 4 + 2), 4, "whisper-bin: short read on vocab count"},
      {"payload.bin", truncated(legacy, legacy.size() - 3), 4, "payload runs past end of file"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(path(c.name), c.bytes));
    SCOPED_TRACE(c.name);
    expect_refused(path(c.name), c.status, c.message);
  }
}

TEST_F(LoadTest, LegacyGeometryAndStructureRefusals) {
  auto spec = [](auto edit) {
    LegacySpec s;
    edit(s);
    return legacy_bytes(s);
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int status;
    const char* message;
  } cases[] = {
      {"vocab51867", spec([](LegacySpec& s) { s.n_vocab = 51867; }), 5,
       "do not match a known Whisper geometry"},
      {"layers65", spec([](LegacySpec& s) { s.n_audio_layer = 65; }), 5, "n_audio_layer=65"},
      {"mels-disagree", spec([](LegacySpec& s) { s.n_mel_rows = 128; }), 4,
       "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
      {"token1025", spec([](LegacySpec& s) {
         s.tokens = {"a", std::string(1025, 'z')};
       }),
       4, "whisper-bin: vocab token 1 claims absurd length 1025"},
      {"no-tokens", spec([](LegacySpec& s) { s.tokens.clear(); }), 4, "implausible vocab count 0"},
      {"extra-tensor", spec([](LegacySpec& s) { s.extra_tensor = "encoder.mystery"; }), 4,
       "unconsumed .bin tensor \"encoder.mystery\""},
      {"missing-tensor", spec([](LegacySpec& s) { s.omit = "decoder.ln.bias"; }), 4,
       "missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(path(c.name), c.bytes));
    if ((std::string(c.name) == "extra-tensor" || std::string(c.name) == "missing-tensor") &&
        !engine_ready()) {
      continue;  // the mapping needs the engine's tensor contexts
    }
    expect_refused(path(c.name), c.status, c.message);
  }
}

TEST_F(LoadTest, LegacyFileLoadsThroughTheRegisteredBuilder) {
  if (!engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot start its CPU backend yet");
  LegacySpec s;
  s.n_vocab = 51866;
  s.n_audio_layer = 32;
  s.n_text_layer = 4;
  s.n_mels = s.n_mel_rows = 128;
  ASSERT_TRUE(write_file(path("turbo.bin"), legacy_bytes(s)));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path("turbo.bin").c_str(), nullptr, &model), 0);
  EXPECT_STREQ(transcribe_model_variant_string(model), "whisper-large-v3-turbo");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), 0);
  ASSERT_EQ(caps.n_languages, 100);
  EXPECT_STREQ(caps.languages[99], "yue");
  EXPECT_TRUE(model->metadata.empty());
  transcribe_model_free(model);
}

TEST_F(LoadTest, LegacyFileWithoutABuilderIsUnsupported) {
  whisper::set_legacy_whisper_builder(nullptr);
  ASSERT_TRUE(write_file(path("tiny.bin"), legacy_bytes(LegacySpec{})));
  expect_refused(path("tiny.bin"), 5, "whisper-bin: this library has no Whisper family");
}

TEST_F(LoadTest, GgufRefusals) {
  if (!engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
  GgufSpec unknown;
  unknown.architecture = "no_such_family";
  ASSERT_TRUE(write_gguf(path("unknown.gguf"), unknown));
  expect_refused(path("unknown.gguf"), 5, "");
  GgufSpec no_arch;
  no_arch.architecture = "";
  ASSERT_TRUE(write_gguf(path("noarch.gguf"), no_arch));
  expect_refused(path("noarch.gguf"), 4, "");
  ASSERT_TRUE(write_gguf(path("intvariant.gguf"), GgufSpec{},
                         [](gguf_context* g) { gguf_set_val_i32(g, "stt.variant", 3); }));
  expect_refused(path("intvariant.gguf"), 4, "");
  ASSERT_TRUE(write_gguf(path("streaming-int.gguf"), GgufSpec{},
                         [](gguf_context* g) { gguf_set_val_u32(g, "stt.capability.streaming", 1); }));
  expect_refused(path("streaming-int.gguf"), 4, "");
  ASSERT_TRUE(write_gguf(path("ts-wrong.gguf"), GgufSpec{},
                         [](gguf_context* g) { gguf_set_val_u32(g, "stt.testfam.timestamp_kind", 2); }));
  expect_refused(path("ts-wrong.gguf"), 4,
                 "testfam: optional KV \"stt.testfam.timestamp_kind\" has wrong type");
  // A truncated GGUF file (the weight's data cut off, past the end padding) is refused.
  ASSERT_TRUE(write_gguf(path("whole.gguf"), GgufSpec{}));
  FILE* f = std::fopen(path("whole.gguf").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bytes(1 << 16);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  ASSERT_TRUE(write_file(path("cut.gguf"), truncated(bytes, bytes.size() - 28)));
  expect_refused(path("cut.gguf"), 4, "");
}

TEST_F(LoadTest, GgufModelLoadsReportsCapabilitiesAndRuns) {
  if (!engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
  GgufSpec spec;
  spec.variant = "tiny-test";
  spec.languages = {"en", "de"};
  spec.targets = {"en"};
  ASSERT_TRUE(write_gguf(path("model.gguf"), spec, [](gguf_context* g) {
    gguf_set_val_bool(g, "stt.capability.translate", true);
    gguf_set_val_bool(g, "stt.capability.streaming", true);
    gguf_set_val_i32(g, "stt.testfam.timestamp_kind", 2);
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  }));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path("model.gguf").c_str(), nullptr, &model), 0);
  EXPECT_STREQ(transcribe_model_arch_string(model), "testfam");
  EXPECT_STREQ(transcribe_model_variant_string(model), "tiny-test");
  EXPECT_STRNE(transcribe_model_backend(model), "");
  EXPECT_EQ(model->metadata.at("general.name"), "test model");
  EXPECT_EQ(model->metadata.at("tokenizer.ggml.model"), "gpt2");
  EXPECT_EQ(model->metadata.at("general.architecture"), "testfam");
  EXPECT_EQ(static_cast<TestModel*>(model)->weight_values, (std::vector<float>{1, 2, 3, 4}));
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), 0);
  EXPECT_TRUE(caps.translate);
  EXPECT_TRUE(caps.streaming);
  EXPECT_FALSE(caps.lang_detect);
  EXPECT_EQ(caps.timestamp_kind, 2u);
  ASSERT_EQ(caps.n_translation_targets, 1);
  EXPECT_STREQ(caps.translation_targets[0], "en");
  EXPECT_NE(transcribe_model_device(model), nullptr);

  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
  std::vector<float> audio(16000, 0.0f);
  ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), 0);
  EXPECT_STREQ(transcribe_full_text(session), "heard 16000 samples");
  transcribe_timings tim;
  transcribe_timings_init(&tim);
  ASSERT_EQ(transcribe_get_timings(session, &tim), 0);
  EXPECT_GT(tim.load_ms, 0.0f);
  transcribe_session_free(session);
  transcribe_model_free(model);
}

TEST_F(LoadTest, ModelWithoutLanguageKeysAcceptsAnyLanguage) {
  if (!engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
  ASSERT_TRUE(write_gguf(path("plain.gguf"), GgufSpec{}));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path("plain.gguf").c_str(), nullptr, &model), 0);
  EXPECT_STREQ(transcribe_model_variant_string(model), "testfam-default");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), 0);
  EXPECT_EQ(caps.n_languages, 0);
  EXPECT_EQ(caps.languages, nullptr);
  transcribe_model_free(model);
}

TEST_F(LoadTest, EveryTruncationOfAModelFileIsALoadError) {
  if (!engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
  // Legacy file: cut inside every section, including each header field near the start.
  const std::vector<uint8_t> legacy = legacy_bytes(LegacySpec{});
  std::vector<size_t> cuts;
  for (size_t c = 4; c < 80; c += 3) cuts.push_back(c);
  for (size_t c = 80; c < legacy.size(); c += legacy.size() / 97 + 1) cuts.push_back(c);
  // GGUF file: every byte of the metadata and a few inside the data.
  ASSERT_TRUE(write_gguf(path("whole.gguf"), GgufSpec{}));
  FILE* f = std::fopen(path("whole.gguf").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> gguf(1 << 16);
  gguf.resize(std::fread(gguf.data(), 1, gguf.size(), f));
  std::fclose(f);
  const struct {
    const char* name;
    const std::vector<uint8_t>* bytes;
    std::vector<size_t> cuts;
  } files[] = {{"legacy.bin", &legacy, cuts}, {"model.gguf", &gguf, {}}};
  std::vector<size_t> gguf_cuts;
  for (size_t c = 0; c + 32 < gguf.size(); ++c) gguf_cuts.push_back(c);
  for (const auto& file : files) {
    const std::vector<size_t>& points = file.cuts.empty() ? gguf_cuts : file.cuts;
    for (size_t cut : points) {
      ASSERT_TRUE(write_file(path(file.name), truncated(*file.bytes, cut)));
      transcribe_model* model = nullptr;
      testing::internal::CaptureStderr();
      const int rc = transcribe_model_load_file(path(file.name).c_str(), nullptr, &model);
      testing::internal::GetCapturedStderr();
      EXPECT_NE(rc, 0) << file.name << " cut at " << cut;
      EXPECT_EQ(model, nullptr);
      transcribe_model_free(model);
    }
  }
}

TEST_F(LoadTest, ModelsLoadAndRunOnSeveralThreadsWhileTheSinkChanges) {
  if (!engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
  ASSERT_TRUE(write_gguf(path("shared.gguf"), GgufSpec{}));
  const std::string file = path("shared.gguf");
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread sinks([&] {
    while (!stop.load()) {
      transcribe_log_set([](int, const char*, void*) {}, nullptr);
      transcribe_log_set(nullptr, nullptr);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        transcribe_model* model = nullptr;
        if (transcribe_model_load_file(file.c_str(), nullptr, &model) != 0) {
          ++failures;
          continue;
        }
        transcribe_session* session = nullptr;
        std::vector<float> audio(800, 0.0f);
        if (transcribe_session_init(model, nullptr, &session) != 0 ||
            transcribe_run(session, audio.data(), 800, nullptr) != 0 ||
            std::string(transcribe_full_text(session)) != "heard 800 samples") {
          ++failures;
        }
        transcribe_session_free(session);
        transcribe_model_free(model);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  sinks.join();
  transcribe_log_set(nullptr, nullptr);
  EXPECT_EQ(failures.load(), 0);
}
