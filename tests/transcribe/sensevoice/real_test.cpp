// The SenseVoice family at the released model's geometry (50 + 20 layers of width 512, F16
// matrices, random weights) against the PyTorch reference on the same weights: encoder output,
// CTC log-probabilities and greedy ids for half of the test sentence.
#include <gtest/gtest.h>

#include "sensevoice_test_util.h"

namespace {

using namespace sv_test;

TEST(SenseVoiceReleasedGeometry, EncoderAndIdsMatchTheReference) {
  Loaded l;
  ASSERT_EQ(load(fixture("real-f16.gguf"), l), 0);
  const auto& hp = l.m().hparams;
  EXPECT_EQ(hp.n_blocks, 50);
  EXPECT_EQ(hp.tp_blocks, 20);
  EXPECT_EQ(hp.vocab_size, 25055);
  const std::string stem = fixture("real-f16-half");
  const std::vector<float> feats = read_f32(stem + ".feats.f32");
  const std::vector<float> want_enc = read_f32(stem + ".enc.f32");
  const std::vector<float> want_lp = read_f32(stem + ".logprobs.f32");
  std::vector<float> enc, lp;
  ASSERT_EQ(encoder_pass(l, feats, nullptr, 0, enc, lp), 0);
  ASSERT_EQ(enc.size(), want_enc.size());
  ASSERT_EQ(lp.size(), want_lp.size());
  // F16 products through 70 layers: the largest single difference sits near 1e-3 and moves with
  // the build's vectorisation (0.98e-3 optimised, 1.26e-3 under the sanitizers), while the error
  // over the whole output stays near 2e-4. The F32 geometries hold their 1e-3 with a wide margin.
  const Diff de = compare(enc.data(), want_enc.data(), enc.size());
  const Diff dl = compare(lp.data(), want_lp.data(), lp.size());
  EXPECT_LE(de.rel_l2, 1e-3);
  EXPECT_LE(dl.rel_l2, 1e-3);
  EXPECT_LE(de.max_rel, 3e-3);
  EXPECT_LE(dl.max_rel, 3e-3);

  const std::vector<float> samples = read_f32(fixture("half.f32"));
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  std::vector<int32_t> ids;
  for (const auto& t : l.session->tokens) ids.push_back(t.id);
  EXPECT_EQ(ids, json_ints(read_text(stem + ".json"), "ids"));
}

}  // namespace
