// The WAV reader on good files, odd layouts and damaged ones.
#include "app/audio/wav_reader.h"

#include <gtest/gtest.h>

#include "support/wav_bytes.h"

namespace pravik::audio {
namespace {

TEST(WavReader, DecodesSixteenAndEightBitSamples) {
  WavBuild w;
  w.data = pcm16({0, 32767, -32767, -32768});
  w.extra_chunk = true;
  auto s = decode_wav_samples(w.bytes());
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(s->size(), 4u);
  EXPECT_FLOAT_EQ((*s)[0], 0.0f);
  EXPECT_FLOAT_EQ((*s)[1], 1.0f);
  EXPECT_FLOAT_EQ((*s)[2], -1.0f);
  EXPECT_NEAR((*s)[3], -1.00003f, 1e-5);

  WavBuild eight;
  eight.bits = 8;
  eight.data = {128, 255, 0};
  auto e = decode_wav_samples(eight.bytes());
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_FLOAT_EQ((*e)[0], 0.0f);
  EXPECT_NEAR((*e)[1], 0.992f, 1e-3);
  EXPECT_FLOAT_EQ((*e)[2], -1.0f);
}

TEST(WavReader, RefusesDamagedFiles) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  WavBuild truncated;
  truncated.data = pcm16({1, 2, 3});
  truncated.declared_data = 600;
  WavBuild half_sample;
  half_sample.data = {1, 2, 3};
  WavBuild float32;
  float32.tag = 3;
  float32.bits = 32;
  float32.data = std::vector<std::uint8_t>(8, 0);
  WavBuild no_channels;
  no_channels.channels = 0;
  WavBuild weird_tag;
  weird_tag.tag = 0x55;
  auto good = WavBuild{}.bytes();
  std::vector<std::uint8_t> no_data(good.begin(), good.begin() + 36);
  std::vector<std::uint8_t> huge_chunk = good;
  huge_chunk[16] = 0xff;  // fmt length far past the end
  huge_chunk[17] = 0xff;
  const Case cases[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}},
      {"truncated data", truncated.bytes()},
      {"data ends inside a sample", half_sample.bytes()},
      {"float samples", float32.bytes()},
      {"no channels", no_channels.bytes()},
      {"unknown format tag", weird_tag.bytes()},
      {"no data chunk", no_data},
      {"fmt chunk past the end", huge_chunk},
  };
  for (const auto& c : cases) {
    auto r = decode_wav_samples(c.bytes);
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

TEST(WavReader, HeaderNamesTheFormat) {
  WavBuild w;
  w.rate = 44100;
  w.channels = 2;
  w.tag = 3;
  w.bits = 32;
  auto b = w.bytes();
  auto h = parse_wav_header(b, b.size());
  ASSERT_TRUE(h.ok()) << h.message();
  EXPECT_EQ(h->spec.sample_rate, 44100u);
  EXPECT_EQ(h->spec.channels, 2);
  EXPECT_EQ(h->spec.bits_per_sample, 32);
  EXPECT_STREQ(sample_format_name(h->spec.format), "Float");
}

}  // namespace
}  // namespace pravik::audio
