// The GigaAM family at the released v3 geometry (16 layers of width 768, F16 matrices, random
// weights, RNN-T head) against the PyTorch reference on the same weights: the encoder frames and
// the greedy tokens for half of the test sentence.
#include <gtest/gtest.h>

#include "gigaam_test_util.h"

namespace {

using namespace gg_test;

TEST(GigaamReleasedGeometry, EncoderAndTokensMatchTheReference) {
  Loaded l;
  ASSERT_EQ(load(fixture("real-f16.gguf"), l), 0);
  const auto& hp = l.m().hparams;
  EXPECT_EQ(hp.n_layers, 16);
  EXPECT_EQ(hp.d_model, 768);
  EXPECT_EQ(hp.joint_n_classes, 1025);
  const std::string stem = fixture("real-f16-half");
  const std::vector<float> mel = read_f32(stem + ".mel.f32");
  const std::vector<float> want_enc = read_f32(stem + ".enc.f32");
  std::vector<float> enc;
  ASSERT_EQ(encoder_pass(l, mel, enc), 0);
  ASSERT_EQ(enc.size(), want_enc.size());
  // F16 matrices through 16 layers: the error over the whole output stays well inside 1e-3, the
  // largest single difference near it.
  const Diff d = compare(enc.data(), want_enc.data(), enc.size());
  EXPECT_LE(d.rel_l2, 1e-3);
  EXPECT_LE(d.max_rel, 3e-3);

  const std::vector<float> samples = read_f32(fixture("half.f32"));
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  EXPECT_EQ(session_ids(*l.session), json_ints(read_text(stem + ".json"), "ids"));
}

}  // namespace
