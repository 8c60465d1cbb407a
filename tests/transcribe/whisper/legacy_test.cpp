// The legacy single-file Whisper reader and the builder's pieces: what a file becomes (variant,
// languages, token ids, suppression list, tensor names) and the byte-size rules of its tensors.
#include <gtest/gtest.h>

#include <limits>

#include "test_family.h"
#include "whisper/legacy_whisper.h"

using namespace transcribe;
using namespace transcribe::whisper;

namespace {

LegacyWhisperFile read(const testfam::LegacySpec& spec, const char* name, int expected = 0) {
  const std::string path = testfam::temp_dir(std::string("legacy-") + name) + "/model.bin";
  EXPECT_TRUE(testfam::write_file(path, testfam::legacy_bytes(spec)));
  LegacyWhisperFile f;
  testing::internal::CaptureStderr();
  const int rc = load_legacy_bin(path.c_str(), f);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, expected) << err;
  return f;
}

}  // namespace

TEST(LegacyReader, MultilingualTurbo) {
  testfam::LegacySpec s;
  s.n_vocab = 51866;
  s.n_audio_layer = 32;
  s.n_text_layer = 4;
  s.n_mels = s.n_mel_rows = 128;
  LegacyWhisperFile f = read(s, "turbo");
  EXPECT_TRUE(f.multilingual);
  EXPECT_EQ(f.n_langs, 100);
  EXPECT_EQ(legacy_variant_name(f), "whisper-large-v3-turbo");
  const std::vector<std::string> langs = legacy_language_codes(f);
  ASSERT_EQ(langs.size(), 100u);
  EXPECT_EQ(langs.back(), "yue");
  const LegacyWhisperTokenIds ids = legacy_token_ids(f);
  EXPECT_EQ(ids.timestamp_begin, 50365);
  EXPECT_EQ(ids.eot, 50257);
  EXPECT_EQ(ids.sot, 50258);
  EXPECT_EQ(f.filters.size(), 128u * 201u);
  EXPECT_EQ(f.vocab.size(), 3u);
  EXPECT_EQ(f.vocab[2], "") << "an empty token is allowed";
  EXPECT_EQ(f.tensors.size(), 11u + 32 * 15 + 4 * 24);
}

TEST(LegacyReader, EnglishTiny) {
  testfam::LegacySpec s;
  s.n_vocab = 51864;
  s.n_audio_layer = 4;
  LegacyWhisperFile f = read(s, "tiny-en");
  EXPECT_FALSE(f.multilingual);
  EXPECT_EQ(legacy_variant_name(f), "whisper-tiny.en");
  EXPECT_EQ(legacy_language_codes(f), (std::vector<std::string>{"en"}));
  const LegacyWhisperTokenIds ids = legacy_token_ids(f);
  EXPECT_EQ(ids.translate, -1);
  EXPECT_EQ(ids.transcribe, -1);
  EXPECT_EQ(ids.timestamp_begin, 50363);
  const std::vector<int32_t> sup = legacy_suppress_tokens(f);
  ASSERT_EQ(sup.size(), 84u + 6);
  EXPECT_EQ(std::vector<int32_t>(sup.end() - 6, sup.end()),
            (std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361}));
}

TEST(LegacyReader, MultilingualSuppressionTail) {
  testfam::LegacySpec s;  // 51865
  LegacyWhisperFile f = read(s, "ml");
  EXPECT_EQ(f.n_langs, 99);
  const std::vector<int32_t> sup = legacy_suppress_tokens(f);
  ASSERT_EQ(sup.size(), 82u + 6);
  EXPECT_EQ(std::vector<int32_t>(sup.end() - 6, sup.end()),
            (std::vector<int32_t>{50258, 50358, 50359, 50360, 50361, 50362}));
}

TEST(LegacyReader, VariantTable) {
  const struct {
    int audio, text, mels, vocab;
    const char* variant;
  } cases[] = {
      {6, 6, 80, 51865, "whisper-base"},        {12, 12, 80, 51865, "whisper-small"},
      {24, 24, 80, 51864, "whisper-medium.en"}, {32, 32, 80, 51865, "whisper-large"},
      {32, 32, 128, 51866, "whisper-large-v3"}, {7, 7, 80, 51865, "whisper"},
  };
  for (const auto& c : cases) {
    LegacyWhisperFile f;
    f.hparams.n_audio_layer = c.audio;
    f.hparams.n_text_layer = c.text;
    f.hparams.n_mels = c.mels;
    f.hparams.n_vocab = c.vocab;
    f.multilingual = c.vocab > 51864;
    EXPECT_EQ(legacy_variant_name(f), c.variant);
  }
}

TEST(LegacyReader, TensorNamesAndFlattening) {
  LegacyWhisperFile f;
  f.hparams.n_audio_layer = 2;
  f.hparams.n_text_layer = 1;
  const std::vector<LegacyNameMap> names = legacy_tensor_names(f);
  ASSERT_EQ(names.size(), 11u + 2 * 15 + 24);
  EXPECT_EQ(names[2].file_name, "encoder.conv1.bias");
  EXPECT_EQ(names[2].model_name, "enc.conv.0.bias");
  EXPECT_TRUE(names[2].flatten);
  EXPECT_EQ(names[11 + 15 + 2].file_name, "encoder.blocks.1.attn.query.weight");
  EXPECT_EQ(names[11 + 15 + 2].model_name, "enc.blocks.1.attn.q.weight");
  EXPECT_EQ(names.back().model_name, "dec.blocks.0.ffn.fc2.bias");
}

TEST(LegacyReader, GeometryTable) {
  LegacyWhisperHParams ok{51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
  EXPECT_TRUE(check_legacy_geometry(ok));
  auto with = [&](auto edit) {
    LegacyWhisperHParams h = ok;
    edit(h);
    return check_legacy_geometry(h);
  };
  EXPECT_FALSE(with([](auto& h) { h.n_vocab = 51867; }));
  EXPECT_FALSE(with([](auto& h) { h.n_mels = 96; }));
  EXPECT_FALSE(with([](auto& h) { h.n_audio_state = 385; }));
  EXPECT_FALSE(with([](auto& h) { h.n_audio_state = h.n_text_state = 0x40000000, h.n_audio_head = 4; }));
  EXPECT_FALSE(with([](auto& h) { h.n_text_state = 16384 * 4; }));
  EXPECT_FALSE(with([](auto& h) { h.n_text_head = 0; }));
  EXPECT_FALSE(with([](auto& h) { h.n_audio_ctx = 4097; }));
  EXPECT_FALSE(with([](auto& h) { h.ftype = -1; }));
  EXPECT_FALSE(with([](auto& h) { h.ftype = 31; }));
  EXPECT_TRUE(with([](auto& h) { h.ftype = 2008; }));  // quantization version x 1000 + type
}

TEST(LegacyReader, ByteSizesOfBlocksAndOverflow) {
  const int64_t f32[4] = {384, 2, 1, 1};
  EXPECT_EQ(legacy_tensor_nbytes(0, f32), 384u * 2 * 4);
  const int64_t q8[4] = {64, 1, 1, 1};
  EXPECT_EQ(legacy_tensor_nbytes(8, q8), 2u * 34) << "Q8_0: blocks of 32 in 34 bytes";
  const int64_t odd[4] = {33, 1, 1, 1};
  EXPECT_EQ(legacy_tensor_nbytes(8, odd), 0u);
  const int64_t huge[4] = {2147483647, 2147483647, 2147483647, 2147483647};
  EXPECT_EQ(legacy_tensor_nbytes(0, huge), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(legacy_type_accepted(30));
  EXPECT_FALSE(legacy_type_accepted(4));
}

TEST(LegacyReader, HugeTensorExtentsAreRefusedBeforeAnyAllocation) {
  // A header claiming a 2^124-byte tensor must end as "runs past end of file".
  std::vector<uint8_t> b = testfam::legacy_bytes(testfam::LegacySpec{});
  const std::string path = testfam::temp_dir("legacy-huge") + "/m.bin";
  auto put = [&](int32_t v) {
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
  };
  put(4);
  put(4);
  put(0);
  for (int i = 0; i < 4; ++i) put(2147483647);
  b.insert(b.end(), {'h', 'u', 'g', 'e'});
  ASSERT_TRUE(testfam::write_file(path, b));
  LegacyWhisperFile f;
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_legacy_bin(path.c_str(), f), 4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("tensor \"huge\" payload runs past end of file"),
            std::string::npos);
}

TEST(LegacyReader, HeaderRefusals) {
  auto with_tail = [](std::vector<int32_t> words, const char* name) {
    std::vector<uint8_t> b = testfam::legacy_bytes(testfam::LegacySpec{});
    for (int32_t w : words)
      b.insert(b.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
    const std::string path = testfam::temp_dir(std::string("legacy-hdr-") + name) + "/m.bin";
    EXPECT_TRUE(testfam::write_file(path, b));
    LegacyWhisperFile f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_legacy_bin(path.c_str(), f), 4);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_NE(with_tail({5, 4, 0}, "dims").find("whisper-bin: tensor n_dims=5 out of range"),
            std::string::npos);
  EXPECT_NE(with_tail({1, 257, 0}, "name").find("tensor name_len=257 out of range"), std::string::npos);
  EXPECT_NE(with_tail({1, 4, 4}, "type").find("unknown ttype 4"), std::string::npos);
  EXPECT_NE(with_tail({1, 4, 0, -2}, "extent").find("tensor dim ne[0]=-2 non-positive"), std::string::npos);
  EXPECT_NE(with_tail({1, 4}, "header").find("truncated tensor header (after "), std::string::npos);
  EXPECT_NE(with_tail({1, 8, 0, 4, 0x41414141}, "nm").find("truncated tensor name"), std::string::npos);

  // Everything up to the end of the vocabulary, then no tensor at all.
  std::vector<uint8_t> b = testfam::legacy_bytes(testfam::LegacySpec{});
  b.resize(56 + 80 * 201 * 4 + 4 + (4 + 1) + (4 + 1) + 4);
  const std::string path = testfam::temp_dir("legacy-no-tensors") + "/m.bin";
  ASSERT_TRUE(testfam::write_file(path, b));
  LegacyWhisperFile f;
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_legacy_bin(path.c_str(), f), 4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("whisper-bin: file declares no tensors"),
            std::string::npos);

  EXPECT_EQ(load_legacy_bin(nullptr, f), 1);
  EXPECT_EQ(load_legacy_bin("/nonexistent/model.bin", f), 3);
}

TEST(LegacyReader, HannWindowIsPeriodic) {
  const std::vector<float> w = hann_periodic_window(4);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1], 0.5f);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[3], 0.5f);
}
